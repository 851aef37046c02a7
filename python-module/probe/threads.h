// The probe's entries for threads that the interpreter's exit or a fork
// leaves behind (probe/threads.cpp).
#pragma once

#include <Python.h>

#include <memory>

namespace velquorin::py::worker {
class ReceiptState;
}

namespace velquorin::py::probe {

// An execution step of the probe: adds exit_thread_in, hold_lock and
// release_lock.
int add_thread_entries(PyObject* module);

// Where probe/worker.cpp's run keeps the receipt state of its last run.
void keep_last_receipt(std::shared_ptr<worker::ReceiptState> receipt);

}  // namespace velquorin::py::probe
