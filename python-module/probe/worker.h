// The probe's entries into the call runner (probe/worker.cpp).
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// An execution step of the probe: adds run, fill_tally and unconverted.
int add_worker_entries(PyObject* module);

}  // namespace velquorin::py::probe
