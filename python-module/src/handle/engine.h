// _Engine's object: one public engine handle for its whole life (copies of
// a handle share one engine state), with no setter; the class's methods
// (methods/engine.h) only read it. Streams and frame functions find the
// handle here without seeing the class that calls them.
#pragma once

#include <Python.h>

#include "lib/cell.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/engine.h"

namespace velquorin::py::engine {

struct Engine {
  public_::engine::Engine handle;
};

// The cell that keeps the class once methods/engine.h's engine_class() made
// it.
lib::Cell& engine_cell() noexcept;

// The handle of an _Engine object, or null for any other object.
const public_::engine::Engine* engine_of(PyObject* object) noexcept;

}  // namespace velquorin::py::engine
