// The probe's entries for threads that the interpreter's exit leaves
// behind (probe/threads.cpp).
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// An execution step of the probe: adds exit_thread_in.
int add_thread_entries(PyObject* module);

}  // namespace velquorin::py::probe
