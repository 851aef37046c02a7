// The shared failure path of conversions, and `ask`'s conversion.
#include "call/converted.h"

#include "lib/exceptions.h"
#include "lib/frozen.h"
#include "operations/judgment.h"

namespace velquorin::py::result {

using ::velquorin::engine::workers::with_host_diagnostics;

PyError unconverted(PyError error, const public_::results::call::Facts& facts,
                    const Events& details) {
  // The probe for `kind` runs at depth 0 because the attribute lookup calls into the interpreter.
  // A failed lookup is cleared, so the probe leaves no error set and counts as having no `kind`.
  const bool has_kind = with_host_diagnostics([&] {
    PyRef kind = PyRef::steal(PyObject_GetAttrString(error.get(), "kind"));
    if (!kind) PyErr_Clear();
    return static_cast<bool>(kind);
  });
  // An error that already has `kind` keeps its class and message; only an interpreter error
  // without it is wrapped.
  if (!has_kind && PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
    PyError local = raise(Kind::Local, "the completed result could not be rebuilt", false);
    // Steals the reference; also marks the context as suppressed, as
    // `raise ... from` does.
    PyException_SetCause(local.get(), std::move(error).take().release());
    error = std::move(local);
  }
  // If making or setting either attribute fails, that error is returned and the original error is
  // dropped.
  Result<PyRef> python = python_facts(facts);
  if (!python) return std::move(python.error());
  if (PyObject_SetAttrString(error.get(), "facts", python->get()) < 0) return PyError::fetch();
  Result<PyRef> events = python_details(details);
  if (!events) return std::move(events.error());
  if (PyObject_SetAttrString(error.get(), "details", events->get()) < 0) return PyError::fetch();
  return error;
}

// Only the verb "details" gives the JSON text of the whole Details; every other verb gives the
// judgment of its answer.
Result<PyRef> converted(Completed<public_::results::Details> completed, std::string_view verb) {
  if (verb == "details") {
    return converted_with(std::move(completed), [](public_::results::Details&& d) {
      return text(d.to_json());
    });
  }
  return converted_with(std::move(completed), [](public_::results::Details&& d) {
    return engine::judgment(d.answer);
  });
}

}  // namespace velquorin::py::result
