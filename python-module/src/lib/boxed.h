// Python objects that hold one C++ value (a public tally, a cancel token, an
// engine handle). The interpreter allocates the object; the value is built
// in place after the allocation and destroyed in tp_dealloc before the
// memory goes back, so no object is ever seen with an unbuilt value.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::lib {

template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

// A new object of `type` holding `value`, or the allocation's error (the
// value is then dropped).
template <class T>
[[nodiscard]] Result<PyRef> box(PyTypeObject* type, T value) {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef object = PyRef::steal(alloc(type, 0));
  if (!object) return fetched();
  new (&reinterpret_cast<Boxed<T>*>(object.get())->value) T(std::move(value));
  return object;
}

// The value of an object made by box<T>.
template <class T>
T& unbox(PyObject* object) noexcept {
  return reinterpret_cast<Boxed<T>*>(object)->value;
}

// tp_dealloc of a type made by box<T> without garbage collection: destroys
// the value, frees the memory, and drops the heap type's reference.
template <class T>
void dealloc(PyObject* object) {
  static_assert(std::is_nothrow_destructible_v<T>);
  PyTypeObject* type = Py_TYPE(object);
  unbox<T>(object).~T();
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(object);
  Py_DECREF(type);
}

}  // namespace velquorin::py::lib
