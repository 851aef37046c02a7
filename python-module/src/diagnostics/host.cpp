// Calls into the interpreter at diagnostic depth 0; diagnostics/host.h gives the
// contract.
#include "diagnostics/host.h"

#include "lib/pyref.h"

namespace velquorin::py::diagnostics::host {
namespace {

// Whether `object` has the attribute: an AttributeError is false, any other
// error is the result.
[[nodiscard]] Result<bool> has_attribute(PyObject* object, const char* name) {
  return call([&]() -> Result<bool> {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (value) return true;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return false;
    }
    return fetched();
  });
}

}  // namespace

void discard_error() {
  call([] { PyErr_Clear(); });
}

Result<std::string> path(PyObject* object) {
  return call([&]() -> Result<std::string> {
    PyRef fspath = PyRef::steal(PyOS_FSPath(object));
    if (!fspath) return fetched();
    if (!PyUnicode_Check(fspath.get())) {
      return std::unexpected(PyError::of(PyExc_TypeError, "a path is a str or an os.PathLike giving str"));
    }
    PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(fspath.get()));
    if (!encoded) return fetched();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return fetched();
    // The length is kept whole: a zero byte inside stays in the path, where
    // the file layer refuses it instead of reading a shorter name.
    return std::string(data, static_cast<std::size_t>(size));
  });
}

Result<HostOwned> dict_item(PyObject* dict, std::string_view key) {
  Result<PyRef> name = text(key);
  if (!name) return std::unexpected(std::move(name.error()));
  PyObject* item = call([&] { return PyDict_GetItemWithError(dict, name->get()); });
  if (item == nullptr) {
    if (PyErr_Occurred()) return fetched();
    return HostOwned();
  }
  return HostOwned(PyRef::borrow(item));
}

Result<bool> has_arrow_stream(PyObject* object) {
  return has_attribute(object, "__arrow_c_stream__");
}

Result<bool> has_arrow_array(PyObject* object) { return has_attribute(object, "__arrow_c_array__"); }

bool has_attribute_quietly(PyObject* object, const char* name) {
  return call([&] {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) PyErr_Clear();
    return static_cast<bool>(value);
  });
}

Result<std::string> module_text(PyObject* type) {
  return call([&]() -> Result<std::string> {
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) return fetched();
    PyRef text = PyRef::steal(PyObject_Str(module.get()));
    if (!text) return fetched();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return fetched();
    return std::string(data, static_cast<std::size_t>(size));
  });
}

}  // namespace velquorin::py::diagnostics::host
