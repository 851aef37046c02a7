// The probe's entries into streams (probe/stream.cpp).
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// An execution step of the probe: adds stream.
int add_stream_entries(PyObject* module);

}  // namespace velquorin::py::probe
