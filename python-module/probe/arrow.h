// The probe's Arrow entries, added by a second execution step of the probe.
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// Adds the Arrow entries to the probe module; -1 with the error set.
int add_arrow_entries(PyObject* module);

}  // namespace velquorin::py::probe
