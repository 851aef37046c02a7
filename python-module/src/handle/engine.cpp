// _Engine's object; handle/engine.h gives the contract.
#include "handle/engine.h"

#include "lib/made.h"

namespace velquorin::py::engine {
namespace {

// Empty until the class is made. `held` checks an object against this cell to know whether it is
// an _Engine.
lib::Cell engine_class_cell;

}  // namespace

lib::Cell& engine_cell() noexcept { return engine_class_cell; }

// The pointer goes into the object's own Engine. It is null when `held` finds the object is not of
// the class held in the cell.
const public_::engine::Engine* engine_of(PyObject* object) noexcept {
  const Engine* held_engine = held<Engine>(engine_class_cell, object);
  return held_engine == nullptr ? nullptr : &held_engine->handle;
}

}  // namespace velquorin::py::engine
