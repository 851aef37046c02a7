// Module start-up: the additions of the execution step and the step itself.
//
// The step adds, in this order, the exception classes, the classes, the
// frame functions and `_exit_gate`; every addition appends its name to the
// module's `__all__`. Each area lists its additions in start/additions.cpp, in
// the order the namespace shows them, so that a new class is one more row.
#pragma once

#include <Python.h>

#include <span>

#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::lib {

// One name of the module and the object it names. `make` gives the object
// (a class is made on first need) and does whatever must come before its
// addition (`_exit_gate` registers with atexit first).
struct Addition {
  const char* name;
  Result<PyRef> (*make)();
};

// The additions in registration order.
std::span<const Addition> additions();

// Sets `name` on the module to `object` and appends `name` to the module's
// `__all__`, which the first addition creates.
[[nodiscard]] Result<void> add(PyObject* module, const char* name, PyObject* object);

// The execution step: refuses a second interpreter, then makes and adds
// every addition; the first failure is the import's exception. An internal
// fault fails the import with SystemError (MemoryError when memory ran out).
int exec(PyObject* module);

}  // namespace velquorin::py::lib
