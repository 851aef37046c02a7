// Process-wide Python objects made once on first need: the exception
// classes and the type objects. They live as long as the process, so every
// module object of the process (a re-import included) gets the same ones.
//
// A cell is filled by compare-and-store under the interpreter lock, never
// with std::call_once: making the object may run Python code or let the lock
// go, and a thread waiting in call_once while it holds the lock would never
// let the maker finish. When two threads make the object at once, the first
// stored stays and the second maker drops its own.
#pragma once

#include <Python.h>

#include <utility>

#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::lib {

class Cell {
 public:
  constexpr Cell() = default;
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // The stored object (borrowed), or null before the first success.
  PyObject* get() const noexcept { return object_; }

  // The stored object, made by `make` (giving Result<PyRef>) when the cell is
  // empty. A failed make stores nothing, so the next use tries again.
  template <class Make>
  [[nodiscard]] Result<PyObject*> get_or_make(Make&& make) {
    if (object_ != nullptr) return object_;
    Result<PyRef> made = std::forward<Make>(make)();
    if (!made) return std::unexpected(std::move(made.error()));
    // Another thread may have stored while the maker ran; its object stays.
    if (object_ == nullptr) object_ = made->release();
    return object_;
  }

 private:
  PyObject* object_ = nullptr;  // one strong reference, never released
};

// The type object of `spec`, made once per process in `cell`.
[[nodiscard]] Result<PyTypeObject*> type_of(Cell& cell, PyType_Spec& spec);

// The same as a new reference: the object of a class's addition row.
[[nodiscard]] Result<PyRef> type_object(Cell& cell, PyType_Spec& spec);

// Whether `object` is an instance of the type kept in `cell` (false before
// the type is made: no instance can exist then).
bool holds_instance(const Cell& cell, PyObject* object) noexcept;

}  // namespace velquorin::py::lib
