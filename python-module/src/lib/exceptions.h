// The module's exception classes and the one way the binding makes their
// instances.
//
//   Exception
//    +-- VelquorinError            (no `kind`)
//         +-- UsageError           kind "usage"
//         +-- BackendError         kind "backend"
//         +-- LocalError           kind "local"
//         +-- DeadlineError        kind "deadline"
//         +-- DefectError          kind "defect"
//   KeyboardInterrupt
//    +-- Cancelled (also a VelquorinError)   kind "cancelled"
//
// Every class is made once per process on first need and kept for its life.
// Everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <string_view>

#include "lib/cell.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/error.h"

namespace velquorin::py {

using Kind = public_::error::Kind;

// The cell of `Cancelled`. Unlike the other classes, which either exist or
// whose making is an internal fault, `Cancelled` is made by calling `type`,
// which may fail like any Python call; a failure stores nothing and the next
// use tries again.
extern lib::Cell CANCELLED;

// `VelquorinError` (borrowed; lives for the process). A failure to make it is
// an internal fault (a thrown std::runtime_error).
PyObject* base_class();

// The class of `kind` (borrowed; lives for the process). Only `Cancelled`
// can give an error; a failure to make any other class is an internal fault.
[[nodiscard]] Result<PyObject*> class_of(Kind kind);

// A new exception of `kind`'s class with `message` as its one argument and
// the instance attributes `kind` (the kind's name) and `retryable`. When the
// class cannot be had or an attribute cannot be set, that failure's error
// instead. Not set as the current exception: the entry that returns it does.
[[nodiscard]] PyError raise(Kind kind, std::string_view message, bool retryable);

namespace exceptions {
// The rows of the execution step: each class with, for the kind classes,
// the class attributes `kind` and `retryable` (False) set.
[[nodiscard]] Result<PyRef> velquorin_error();
template <Kind kKind>
[[nodiscard]] Result<PyRef> kind_class();
}  // namespace exceptions

}  // namespace velquorin::py
