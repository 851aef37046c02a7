// Argument checks that name the parameter; args/args.h gives the contract.
#include "args/args.h"

#include "diagnostics/host.h"
#include "lib/made.h"
#include "lib/pyref.h"

namespace velquorin::py::args {

// The message uses the value's class name: for an int passed as x to f, "f() argument 'x' must be
// str, not int".
PyError wrong_type(PyObject* value, const char* function, const char* parameter,
                   const char* expected) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
  // If the class name cannot be read, that failure is returned in place of the TypeError.
  if (!name) return PyError::fetch();
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %U", function, parameter,
               expected, name.get());
  // PyErr_Format sets the exception, and fetch takes it back off so it travels as a value.
  return PyError::fetch();
}

Result<PyObject*> typed(PyObject* value, PyTypeObject* type, const char* function,
                        const char* parameter, const char* expected) {
  // PyObject_TypeCheck also accepts subclasses of type; the value stays borrowed.
  if (PyObject_TypeCheck(value, type)) return value;
  return std::unexpected(wrong_type(value, function, parameter, expected));
}

Result<std::string> text(PyObject* value) {
  Py_ssize_t size = 0;
  // The byte size is taken so that text with embedded NUL characters is copied whole.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return fetched();
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> text_argument(PyObject* value, const char* function, const char* parameter) {
  // A str is checked first, so another class gets the TypeError naming the parameter rather than
  // text's own error.
  if (!PyUnicode_Check(value)) return std::unexpected(wrong_type(value, function, parameter, "str"));
  return text(value);
}

Result<std::string> path(PyObject* value, const char* function) {
  Result<std::string> converted = diagnostics::host::path(value);
  // Any exception other than TypeError, such as one from __fspath__, passes through; any TypeError
  // becomes the one naming path.
  if (converted || !PyErr_GivenExceptionMatches(converted.error().get(), PyExc_TypeError)) {
    return converted;
  }
  return std::unexpected(wrong_type(value, function, "path", "str or os.PathLike"));
}

Result<PyObject*> one(PyObject* args, PyObject* kwargs, const char* function,
                      const char* parameter) {
  // For function "load" the format is "O:load", so the parser's errors name the function.
  const std::string format = std::string("O:") + function;
  char* names[] = {const_cast<char*>(parameter), nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), names, &value)) return fetched();
  return value;
}

Result<std::string> one_text(PyObject* args, PyObject* kwargs, const char* function,
                             const char* parameter) {
  // The text check runs only once one() has parsed the argument.
  return then(one(args, kwargs, function, parameter), [&](PyObject* value) {
    return text_argument(value, function, parameter);
  });
}

Result<std::string> one_path(PyObject* args, PyObject* kwargs, const char* function) {
  return then(one(args, kwargs, function, "path"), [&](PyObject* value) {
    return path(value, function);
  });
}

}  // namespace velquorin::py::args
