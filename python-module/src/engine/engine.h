// _Engine: the Python class behind the package's engine object. It holds
// one public engine handle for its whole life (copies of a handle share one
// engine state) and has no setter; its methods only read it.
#pragma once

#include <Python.h>

#include "lib/error.h"
#include "public/engine.h"
#include "pyref.h"

namespace velquorin::py::engine {

struct Engine {
  public_::engine::Engine handle;
};

// The handle of an _Engine object, or null for any other object.
const public_::engine::Engine* engine_of(PyObject* object) noexcept;

// The class (a new reference), made once per process on first need.
[[nodiscard]] Result<PyRef> engine_class();

}  // namespace velquorin::py::engine
