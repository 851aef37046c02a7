// The probe's makers of the result classes (probe/asked.cpp).
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// An execution step of the probe: adds edge, recognized_entity, relation
// and recognized.
int add_asked_entries(PyObject* module);

}  // namespace velquorin::py::probe
