// HostOwned: one strong Python reference held by C++ code that also runs
// engine work, such as a call's captured Python values. Dropping it is a call
// into the interpreter (a deallocator may run Python code), so it runs at
// diagnostic depth 0, where the process's fault hook reports as usual.
//
// It is dropped only on a thread that holds the interpreter lock, never on an
// engine thread; test builds check that the dropping thread is one the
// interpreter knows. A frame that holds one across a re-take of the lock
// catches a forced unwind, calls release() (a deliberate leak at exit, when
// the unwind runs without the lock) and rethrows.
#pragma once

#include <Python.h>

#include <utility>

#include "lib/pyref.h"

namespace velquorin::py::diagnostics {

class HostOwned {
 public:
  HostOwned() = default;
  explicit HostOwned(PyRef object) noexcept : object_(std::move(object)) {}
  HostOwned(HostOwned&&) noexcept = default;
  HostOwned& operator=(HostOwned&& other) noexcept;
  HostOwned(const HostOwned&) = delete;
  HostOwned& operator=(const HostOwned&) = delete;
  ~HostOwned() { reset(); }

  PyObject* get() const noexcept { return object_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(object_); }
  // Gives the reference away without dropping it.
  PyObject* release() noexcept { return object_.release(); }
  // Drops the reference (at depth 0).
  void reset() noexcept;

 private:
  PyRef object_;
};

}  // namespace velquorin::py::diagnostics
