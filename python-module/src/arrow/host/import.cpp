// The interpreter's side of an Arrow import: asking an object for its
// capsules, checking what came back, and taking the structures out of them.
// Moving and draining the structures is ffi.cpp's, which needs no Python.
#include <Python.h>

#include <optional>
#include <string>
#include <utility>

#include "arrow/ffi.h"
#include "engine/workers.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "lib/pyref.h"

namespace velquorin::py::arrow::ffi {
namespace {

using ::velquorin::engine::workers::forced_unwind;
using ::velquorin::engine::workers::with_host_diagnostics;

// The object's attribute `name`, or nothing when it has none. Unlike
// hasattr, only AttributeError means "none" (and is cleared): every other
// error passes out unchanged.
[[nodiscard]] Result<std::optional<PyRef>> attribute(PyObject* object, const char* name) {
  PyRef found = with_host_diagnostics([&] { return PyRef::steal(PyObject_GetAttrString(object, name)); });
  if (found) return std::optional<PyRef>(std::move(found));
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetched();
  PyErr_Clear();
  return std::optional<PyRef>();
}

// Looks up and calls a capsule method without arguments (no requested
// schema), both at diagnostic depth 0.
[[nodiscard]] Result<PyRef> request(PyObject* method) {
  return with_host_diagnostics([&] { return checked(PyObject_CallNoArgs(method)); });
}

std::unexpected<PyError> refused(const ImportError& error) {
  return std::unexpected(raise(Kind::Usage, error.message(), false));
}

// A stream taken from the capsule of `method` and drained to its end.
Result<Imported> from_stream_method(PyObject* method, bool gated) {
  Result<PyRef> capsule = request(method);
  if (!capsule) return std::unexpected(std::move(capsule.error()));
  if (!PyCapsule_CheckExact(capsule->get())) {
    return std::unexpected(
        PyError::of(PyExc_TypeError, "__arrow_c_stream__() returned an object that is not a capsule"));
  }
  auto* pointer = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule->get(), "arrow_array_stream"));
  if (pointer == nullptr) return fetched();
  std::expected<Imported, ImportError> taken = Imported::take(pointer, gated);
  if (!taken) return refused(taken.error());

  // The producer runs without the interpreter lock: a stream that works on
  // threads of its own and needs the interpreter there would otherwise
  // deadlock against this thread; a producer that needs the lock takes it.
  // The capsule stays referenced meanwhile.
  std::expected<void, ImportError> drained;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    drained = taken->drain();
  } catch (...) {
    if (forced_unwind()) {
      // The interpreter is ending this thread (a producer took the lock
      // back at exit): no more foreign code, and no reference dropped
      // without the lock. A deliberate leak at exit.
      taken->leak();
      (void)capsule->release();
      throw;
    }
    PyEval_RestoreThread(saved);
    throw;
  }
  try {
    PyEval_RestoreThread(saved);
  } catch (...) {
    if (forced_unwind()) {
      taken->leak();
      (void)capsule->release();
    }
    throw;
  }
  if (!drained) {
    // The producer's text was read before anything was released; what was
    // taken is released (as the import's gate says) before the error.
    const ImportError error = std::move(drained.error());
    { Imported released(std::move(*taken)); }
    return refused(error);
  }
  return std::move(*taken);
}

}  // namespace

std::expected<Imported, PyError> Imported::stream(PyObject* object, bool gated) {
  Result<PyRef> method = with_host_diagnostics(
      [&] { return checked(PyObject_GetAttrString(object, "__arrow_c_stream__")); });
  if (!method) return std::unexpected(std::move(method.error()));
  return from_stream_method(method->get(), gated);
}

std::expected<Imported, PyError> Imported::column(PyObject* object) {
  Result<std::optional<PyRef>> stream_method = attribute(object, "__arrow_c_stream__");
  if (!stream_method) return std::unexpected(std::move(stream_method.error()));
  if (*stream_method) return from_stream_method((*stream_method)->get(), true);

  Result<PyRef> array_method = with_host_diagnostics(
      [&] { return checked(PyObject_GetAttrString(object, "__arrow_c_array__")); });
  if (!array_method) return std::unexpected(std::move(array_method.error()));
  Result<PyRef> pair = request(array_method->get());
  if (!pair) return std::unexpected(std::move(pair.error()));
  // A tuple subclass is a tuple of two objects too.
  if (!PyTuple_Check(pair->get())) {
    return std::unexpected(PyError::of(
        PyExc_TypeError, "__arrow_c_array__() returned no tuple; a (schema, array) pair of capsules was expected"));
  }
  if (PyTuple_Size(pair->get()) != 2) {
    std::string message = "__arrow_c_array__() returned a tuple of ";
    message += std::to_string(PyTuple_Size(pair->get()));
    message += " items; a (schema, array) pair of capsules was expected";
    return std::unexpected(PyError::of(PyExc_ValueError, message));
  }
  PyObject* schema_capsule = PyTuple_GetItem(pair->get(), 0);  // borrowed
  PyObject* array_capsule = PyTuple_GetItem(pair->get(), 1);   // borrowed
  if (!PyCapsule_CheckExact(schema_capsule) || !PyCapsule_CheckExact(array_capsule)) {
    return std::unexpected(
        PyError::of(PyExc_TypeError, "__arrow_c_array__() returned a pair that is not two capsules"));
  }
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule, "arrow_schema"));
  if (schema == nullptr) return fetched();
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_capsule, "arrow_array"));
  if (array == nullptr) return fetched();
  std::expected<Imported, ImportError> taken = Imported::take(schema, array);
  if (!taken) return refused(taken.error());
  return std::move(*taken);
}

}  // namespace velquorin::py::arrow::ffi
