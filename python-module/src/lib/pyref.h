// PyRef: the one owner of a strong Python reference in the module. Every
// Py_DECREF of the binding goes through this header.
#pragma once

#include <Python.h>

#include <utility>

namespace velquorin::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null, as after a failed C API call).
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.o_, nullptr));
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const noexcept { return o_; }
  explicit operator bool() const noexcept { return o_ != nullptr; }
  // Gives the reference away; the caller now owns it.
  PyObject* release() noexcept { return std::exchange(o_, nullptr); }
  void reset(PyObject* o = nullptr) noexcept {
    PyObject* old = std::exchange(o_, o);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* o) noexcept : o_(o) {}
  PyObject* o_ = nullptr;
};

}  // namespace velquorin::py
