// _Pandas: a pandas Series the Python package marked for the column door,
// held with a flag saying whether it is read as a list of optional texts
// (true) or imported through the Arrow interface (false).
#pragma once

#include <Python.h>

#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::input {

struct Pandas {
  PyObject_HEAD
  // One strong reference; the object takes part in garbage collection.
  PyObject* value;
  bool list;
};

// The class (a new reference), made once per process on first need.
[[nodiscard]] Result<PyRef> pandas_class();

// Whether `object` is a _Pandas (the class cannot be subclassed).
bool is_pandas(PyObject* object) noexcept;

}  // namespace velquorin::py::input
