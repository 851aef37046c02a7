// A Python exception held as a value (PyError) and the result of every
// binding routine that may fail with one (Result<T>). Routines give errors
// back instead of leaving them set in the interpreter; the entry that returns
// to Python sets the error it got (give), so that no routine between them can
// clobber or drop a pending error by accident. Everything here needs the
// interpreter lock.
#pragma once

#include <Python.h>

#include <expected>
#include <string_view>
#include <utility>

#include "lib/pyref.h"

namespace velquorin::py {

// One exception instance, materialised (never a lazy type-and-value pair),
// not set as the interpreter's current exception.
class [[nodiscard]] PyError {
 public:
  // Takes over an exception instance (must not be null).
  explicit PyError(PyRef exception) noexcept : exception_(std::move(exception)) {}

  // Takes the interpreter's current exception out of it, with its traceback.
  // With none set (a C API call that failed without saying why), a
  // SystemError saying so.
  [[nodiscard]] static PyError fetch();

  // A new exception of the class `type` with `message` as its one argument;
  // when even that cannot be made, the error of that failure.
  [[nodiscard]] static PyError of(PyObject* type, std::string_view message);

  PyObject* get() const noexcept { return exception_.get(); }
  // Gives the instance away.
  PyRef take() && noexcept { return std::move(exception_); }
  // Makes this the interpreter's current exception.
  void restore() && noexcept;

 private:
  PyRef exception_;
};

template <class T>
using Result = std::expected<T, PyError>;

// The failure of a C API call that has just set the current exception.
inline std::unexpected<PyError> fetched() { return std::unexpected(PyError::fetch()); }

// A new reference from a C API call, or the error it set.
[[nodiscard]] Result<PyRef> checked(PyObject* made);

// What an entry hands back to the interpreter: the object, or null with the
// error set.
inline PyObject* give(Result<PyRef>&& result) noexcept {
  if (result) return result->release();
  std::move(result.error()).restore();
  return nullptr;
}

// A Python str holding `text` (UTF-8), or the decoding error.
[[nodiscard]] Result<PyRef> text(std::string_view utf8);

}  // namespace velquorin::py
