// The module's side of the exit gate: the interpreter steps a gated release
// needs, and the module function `_exit_gate`.
#pragma once

#include <Python.h>

#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::arrow::host {

// The row of `_exit_gate` in the module's additions: puts the interpreter's
// attach and detach steps in place for gated releases, makes the function,
// and registers it with `atexit.register` (whose result is dropped) before
// the module adds it.
[[nodiscard]] Result<PyRef> exit_gate();

// The body of `_exit_gate` (also the probe's `exit_gate`): closes the gate
// with the interpreter lock let go, waits for the releases under way, and
// takes the lock back. Gives None.
PyObject* close_gate(PyObject* self, PyObject* unused);

}  // namespace velquorin::py::arrow::host
