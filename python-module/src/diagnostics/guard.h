// The boundary between the interpreter and the binding's C++ code: no C++
// exception ever crosses it.
//
// `guard` wraps the entries that run engine code: an internal fault of the
// work becomes DefectError "defect: the Python binding panicked", and the
// thread's diagnostic depth is raised for the work so that the process's
// fault hook stays silent for faults in engine code. Inside the work, calls
// into the interpreter run at depth 0 (engine::workers::with_host_diagnostics).
//
// `entry` and `trapped` wrap every other entry (getters, small constructors,
// slots, the execution step): a fault there is the interpreter's own
// exception for internal faults, SystemError with the fault's text, or
// MemoryError when memory ran out.
//
// A forced unwind (CPython ending a thread that takes the interpreter lock
// back while it finalizes) is no fault: every catch-all here lets it pass
// (engine::workers::forced_unwind), and nothing on its way may be noexcept.
#pragma once

#include <Python.h>

#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include "engine/workers.h"
#include "lib/error.h"
#include "lib/exceptions.h"

namespace velquorin::py {

// Sets the current exception for an internal fault of an unguarded entry.
void set_internal_fault(const std::exception_ptr& fault) noexcept;

// Runs an unguarded entry's body; on an internal fault sets the exception
// for it and gives `failed` (null, -1, ...).
template <class R, class F>
R trapped(R failed, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    if (::velquorin::engine::workers::forced_unwind()) throw;
    set_internal_fault(std::current_exception());
  }
  return failed;
}

// The usual unguarded entry: a body that gives Result<PyRef>.
template <class F>
PyObject* entry(F&& body) {
  return trapped<PyObject*>(nullptr, [&] { return give(std::forward<F>(body)()); });
}

// Runs `work` (giving a Result<T>) at a raised diagnostic depth after
// installing the fault hook once; the depth comes back on every way out. A
// Python error that the work gives passes unchanged; a fault becomes the
// DefectError above, its payload dropped.
template <class F>
std::invoke_result_t<F> guard(F&& work) {
  try {
    return ::velquorin::engine::workers::with_engine_diagnostics(std::forward<F>(work));
  } catch (...) {
    if (::velquorin::engine::workers::forced_unwind()) throw;
  }
  return std::unexpected(raise(Kind::Defect, "defect: the Python binding panicked", false));
}

}  // namespace velquorin::py
