// The plumbing of the probe's entries: their positional arguments parsed
// into typed values, the run of their body as an entry (guarded or not),
// and the checks that several entries share. An entry keeps only its
// format, its own checks and its work. A parse or a check that fails is the
// entry's exception, as if the entry had raised it before doing anything.
// The module's own argument checks (src/args.h) serve the probe too: a str
// argument's text is args::text, a keyword entry's method-table cast is
// args::method. Everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <expected>
#include <tuple>
#include <utility>

#include "args/args.h"
#include "diagnostics/guard.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "lib/made.h"

namespace velquorin::py::probe {

// The arguments of `args` parsed by PyArg_ParseTuple's `format` into values
// of the types Args, one for each value the format writes (`s` and `z`
// const char*, `i` and `p` int, `d` double, `O` and `U` PyObject*
// (borrowed), `s#` const char* and Py_ssize_t, ...); an optional one that
// the caller leaves out stays value-initialised (0, null). Otherwise the
// parser's TypeError, which names the entry when the format does (":name").
template <class... Args>
[[nodiscard]] Result<std::tuple<Args...>> parsed(PyObject* args, const char* format) {
  std::tuple<Args...> values{};
  const int ok =
      std::apply([&](Args&... value) { return PyArg_ParseTuple(args, format, &value...); }, values);
  if (!ok) return fetched();
  return values;
}

// Runs `work` (giving Result<PyRef>) as a guarded entry: a fault inside it
// is the DefectError of diagnostics/guard.h.
template <class Work>
PyObject* guarded(Work&& work) {
  return entry([&] { return guard(std::forward<Work>(work)); });
}

// An unguarded entry of a METH_VARARGS method: `body(values...)` (giving
// Result<PyRef>) with the values that parsed() makes of `args`.
template <class... Args, class Body>
PyObject* entry_with(PyObject* args, const char* format, Body&& body) {
  return entry([&]() -> Result<PyRef> {
    return then(parsed<Args...>(args, format), [&](std::tuple<Args...> values) -> Result<PyRef> {
      return std::apply(std::forward<Body>(body), std::move(values));
    });
  });
}

// A guarded entry of a METH_VARARGS method: as entry_with, with only the
// work under the guard (a parse failure is the parser's own error).
template <class... Args, class Work>
PyObject* guarded_with(PyObject* args, const char* format, Work&& work) {
  return entry_with<Args...>(args, format, [&](Args... values) {
    return guard([&]() -> Result<PyRef> { return std::forward<Work>(work)(values...); });
  });
}

// The public error kind numbered `number` (0 usage to 5 defect), or the
// ValueError that the entries taking a kind give for any other number.
[[nodiscard]] inline Result<Kind> kind_of(int number) {
  if (number < 0 || number > static_cast<int>(Kind::Defect)) {
    return std::unexpected(PyError::of(PyExc_ValueError, "a kind is 0 to 5"));
  }
  return static_cast<Kind>(number);
}

}  // namespace velquorin::py::probe
