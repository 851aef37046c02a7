// `Call`: the Python result of one call, four references that never change
// (value, probability, facts, details). Only the module makes one; it has no
// constructor, no docstring and no comparison of its own, and its truth test
// always raises TypeError, so that `if vq.filter(...)` style mistakes fail
// loudly. A Call holds any Python object as its value, so it takes part in
// garbage collection.
#pragma once

#include <Python.h>

#include "lib/error.h"
#include "lib/pyref.h"
#include "result/completed.h"

namespace velquorin::py::result {

// The instance layout (`_velquorin::result::PyCall`).
struct PyCall {
  PyObject_HEAD
  PyObject* value;
  PyObject* probability;
  PyObject* facts;
  PyObject* details;
};

// The class (made once per process), as the execution step adds it.
[[nodiscard]] Result<PyRef> call_class();

// A new Call of the four objects.
[[nodiscard]] Result<PyRef> make_call(PyObject* value, PyObject* probability, PyObject* facts,
                                      PyObject* details);

// The Call of a completed call whose value is already a Python object:
// probability None, facts from python_facts, details from python_details.
[[nodiscard]] Result<PyRef> call(Completed<PyRef> completed);

}  // namespace velquorin::py::result
