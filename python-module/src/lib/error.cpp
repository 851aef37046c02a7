// Python exceptions as values: taking the current one, making one, setting
// one back.
#include "lib/error.h"

namespace velquorin::py {

PyError PyError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    return of(PyExc_SystemError, "a Python call failed without setting an error");
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (value == nullptr) {
    // Normalising can only fail by failing again; its error is what is left.
    return of(PyExc_SystemError, "a Python error could not be normalised");
  }
  return PyError(PyRef::steal(value));
}

PyError PyError::of(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyRef made;
  if (text) made = PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (made) return PyError(std::move(made));
  // The failure of making it (memory, a broken class) stands in for it.
  PyObject* t = nullptr;
  PyObject* v = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  if (v == nullptr) {
    // Normalising failed as well: only memory can be that short.
    PyErr_NoMemory();
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    if (v == nullptr) Py_FatalError("velquorin: no exception could be made");
  }
  return PyError(PyRef::steal(v));
}

void PyError::restore() && noexcept {
  PyObject* value = exception_.release();
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

Result<PyRef> checked(PyObject* made) {
  if (made == nullptr) return fetched();
  return PyRef::steal(made);
}

Result<PyRef> text(std::string_view utf8) {
  return checked(
      PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

}  // namespace velquorin::py
