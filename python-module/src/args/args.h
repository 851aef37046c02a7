// Arguments of the module's methods: checks that name the parameter in the
// interpreter's usual words ("f() argument 'x' must be str, not int"), the
// one-argument static methods, and paths. Everything here needs the
// interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace velquorin::py::args {

// A method table's entry for a C function of any of the interpreter's
// calling conventions (METH_VARARGS | METH_KEYWORDS, METH_NOARGS, ...).
template <class F>
PyCFunction method(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The flags of a static method that takes positional and keyword arguments.
inline constexpr int kStatic = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

// The TypeError for `parameter` of `function`, which takes `expected`.
[[nodiscard]] PyError wrong_type(PyObject* value, const char* function, const char* parameter,
                                 const char* expected);

// `value` when it is an instance of `type` (or a subclass), else the
// TypeError naming `expected` ("str", "Question", ...).
[[nodiscard]] Result<PyObject*> typed(PyObject* value, PyTypeObject* type, const char* function,
                                      const char* parameter, const char* expected);

// The UTF-8 text of a str (the caller checked the class); a lone surrogate
// is the interpreter's encoding error.
[[nodiscard]] Result<std::string> text(PyObject* value);

// The text of a str argument: the TypeError naming `parameter` of
// `function` for another class, or the encoding error.
[[nodiscard]] Result<std::string> text_argument(PyObject* value, const char* function,
                                                const char* parameter);

// The file-system path of a `path` argument (a str, or an object whose
// os.fspath gives a str), encoded with the file-system encoding: the
// TypeError naming `path` for any other object (bytes included), or the
// error of the object's own __fspath__.
[[nodiscard]] Result<std::string> path(PyObject* value, const char* function);

// The one argument of `function(parameter)`, given by position or by
// keyword (borrowed), or the parser's TypeError.
[[nodiscard]] Result<PyObject*> one(PyObject* args, PyObject* kwargs, const char* function,
                                    const char* parameter);

// one() read as text_argument() and as path().
[[nodiscard]] Result<std::string> one_text(PyObject* args, PyObject* kwargs, const char* function,
                                           const char* parameter);
[[nodiscard]] Result<std::string> one_path(PyObject* args, PyObject* kwargs, const char* function);

}  // namespace velquorin::py::args
