// _Engine: the Python class behind the package's engine object, with its
// construction from keywords and its method table (methods/calls.h lists
// the call methods).
#pragma once

#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::engine {

// The class (a new reference), made once per process on first need.
[[nodiscard]] Result<PyRef> engine_class();

}  // namespace velquorin::py::engine
