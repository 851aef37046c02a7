// The last steps of the makers of the module's values: a public
// operation's result becomes the new Python object, and a builder step its
// next builder; a refusal is the public error's exception (raised).
#pragma once

#include <Python.h>

#include <expected>
#include <utility>

#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "lib/raised.h"
#include "public/error.h"

namespace velquorin::py {

// `f(value)` for a result that holds a value, else its error; std::expected's
// own and_then and transform arrive only with GCC 13.
template <class T, class F>
[[nodiscard]] auto then(Result<T>&& result, F&& f)
    -> decltype(std::forward<F>(f)(std::move(*result))) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::forward<F>(f)(std::move(*result));
}

// Result<U> of `f(value)` (giving a plain U) for a result that holds a
// value, else its error.
template <class T, class F>
[[nodiscard]] auto mapped(Result<T>&& result, F&& f)
    -> Result<decltype(std::forward<F>(f)(std::move(*result)))> {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::forward<F>(f)(std::move(*result));
}

// `make(value)` (giving Result<PyRef>), or the public error's exception.
template <class T, class Make>
[[nodiscard]] Result<PyRef> made(std::expected<T, public_::error::Error> result, Make&& make) {
  if (!result) return std::unexpected(raised(result.error()));
  return std::forward<Make>(make)(std::move(*result));
}

// Runs one consuming builder step, `step(std::move(builder))`, and keeps the
// builder it gives back; a refusal is its exception (the builder is then
// spent).
template <class Builder, class Step>
[[nodiscard]] Result<void> stepped(Builder& builder, Step&& step) {
  auto next = std::forward<Step>(step)(std::move(builder));
  if (!next) return std::unexpected(raised(next.error()));
  builder = std::move(*next);
  return {};
}

// The class of `spec` (a new reference), made once per process in `cell`.
[[nodiscard]] inline Result<PyRef> class_object(lib::Cell& cell, PyType_Spec& spec) {
  return mapped(lib::type_of(cell, spec), [](PyTypeObject* type) {
    return PyRef::borrow(reinterpret_cast<PyObject*>(type));
  });
}

// A new object of the class of `spec` holding `value`.
template <class T>
[[nodiscard]] Result<PyRef> object_of(lib::Cell& cell, PyType_Spec& spec, T value) {
  return then(lib::type_of(cell, spec),
              [&](PyTypeObject* type) { return lib::box<T>(type, std::move(value)); });
}

// The value held by `object` when it is of the class in `cell`, else null.
template <class T>
const T* held(const lib::Cell& cell, PyObject* object) noexcept {
  auto* type = reinterpret_cast<PyTypeObject*>(cell.get());
  if (type == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
  return &lib::unbox<T>(object);
}

}  // namespace velquorin::py
