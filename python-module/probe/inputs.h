// The probe's entries for the checks of Python inputs (probe/inputs.cpp).
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// An execution step of the probe: adds texts, listed_nullable, top,
// is_column, string, polars_frame, entities, controls and whole.
int add_input_entries(PyObject* module);

}  // namespace velquorin::py::probe
