// The exception classes: five made with PyErr_NewExceptionWithDoc, and
// `Cancelled` made by calling `type` so that it can have two bases
// (KeyboardInterrupt first, then VelquorinError).
#include "lib/exceptions.h"

#include <stdexcept>
#include <string>

#include "engine/workers.h"

namespace velquorin::py {

lib::Cell CANCELLED;

namespace {

using ::velquorin::engine::workers::with_host_diagnostics;

lib::Cell base_cell;
lib::Cell kind_cells[6];

constexpr const char* kBaseDoc =
    "Every velquorin failure. `kind` names it, and `retryable` says whether the same call "
    "may pass later.";

struct KindClass {
  const char* qualified;
  const char* doc;
};

// In kind order; the Cancelled row is made apart.
constexpr KindClass kKindClasses[6] = {
    {"velquorin._velquorin.UsageError",
     "The call or a setting cannot act as given. Nothing was sent."},
    {"velquorin._velquorin.BackendError", "The backend failed or refused the call."},
    {"velquorin._velquorin.LocalError", "A local file, folder, or cache failed."},
    {"velquorin._velquorin.Cancelled",
     "The call stopped on Ctrl-C or its token. No new request started, and sent requests "
     "finish on their own."},
    {"velquorin._velquorin.DeadlineError",
     "The call's deadline passed. It says nothing about the backend's health."},
    {"velquorin._velquorin.DefectError", "A fault inside velquorin. Report it."},
};

// The Kind value is used directly as a row number, so the enum's values must run 0 to 5 in the
// order of kKindClasses; kind_cells is indexed the same way.
std::size_t index_of(Kind kind) noexcept { return static_cast<std::size_t>(kind); }

// Makes one class with PyErr_NewExceptionWithDoc; a failure is internal.
PyObject* made_with_doc(lib::Cell& cell, const char* qualified, const char* doc,
                        PyObject* base) {
  // checked turns a null class from PyErr_NewExceptionWithDoc into the pending error, so the cell
  // is handed a Result and no class dict is passed.
  Result<PyObject*> made = cell.get_or_make(
      [&] { return checked(PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr)); });
  // The Python error is dropped and replaced by a C++ exception carrying only the class name, so
  // base_class and the five plain kinds never hand callers a Result.
  if (!made) {
    std::string fault = "the exception class ";
    fault.append(qualified);
    fault.append(" could not be made");
    throw std::runtime_error(fault);
  }
  return *made;
}

// Builds the equivalent of type("Cancelled", (KeyboardInterrupt, VelquorinError), {"__doc__": ...,
// "__module__": "velquorin._velquorin"}). KeyboardInterrupt comes first, so both `except
// KeyboardInterrupt` and `except VelquorinError` catch it.
[[nodiscard]] Result<PyRef> make_cancelled() {
  const KindClass& row = kKindClasses[index_of(Kind::Cancelled)];
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return fetched();
  Result<PyRef> doc = text(row.doc);
  if (!doc) return std::unexpected(std::move(doc.error()));
  Result<PyRef> module = text("velquorin._velquorin");
  if (!module) return std::unexpected(std::move(module.error()));
  if (PyDict_SetItemString(dict.get(), "__doc__", doc->get()) != 0 ||
      PyDict_SetItemString(dict.get(), "__module__", module->get()) != 0) {
    return fetched();
  }
  // base_class() may throw here if VelquorinError cannot be made, rather than returning an error.
  PyRef bases = PyRef::steal(PyTuple_Pack(2, PyExc_KeyboardInterrupt, base_class()));
  if (!bases) return fetched();
  PyRef made = PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type),
                                                  "sOO", "Cancelled", bases.get(), dict.get()));
  if (!made) return fetched();
  // A class is only stored if the call really produced a type object.
  if (!PyType_Check(made.get())) {
    return std::unexpected(PyError::of(PyExc_TypeError, "type() did not give a class"));
  }
  return made;
}

// holder owns the new str, so the caller releases nothing; null means the creation failed and its
// error is pending.
PyObject* name_of(Kind kind, PyRef& holder) {
  const std::string_view name = public_::error::name(kind);
  holder = PyRef::steal(
      PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  return holder.get();
}

}  // namespace

PyObject* base_class() {
  return with_host_diagnostics([] {
    return made_with_doc(base_cell, "velquorin._velquorin.VelquorinError", kBaseDoc,
                         PyExc_Exception);
  });
}

// The switch covers every Kind; a value outside the enum reaches std::unreachable.
Result<PyObject*> class_of(Kind kind) {
  return with_host_diagnostics([&]() -> Result<PyObject*> {
    switch (kind) {
      case Kind::Cancelled:
        return CANCELLED.get_or_make(make_cancelled);
      case Kind::Usage:
      case Kind::Backend:
      case Kind::Local:
      case Kind::Deadline:
      case Kind::Defect: {
        const KindClass& row = kKindClasses[index_of(kind)];
        return made_with_doc(kind_cells[index_of(kind)], row.qualified, row.doc, base_class());
      }
    }
    // Only Cancelled can yield an error. Every other kind either returns its class or throws.
    std::unreachable();
  });
}

// Whichever step fails, its own PyError is returned in place of the requested exception, so the
// caller always gets some exception to set.
PyError raise(Kind kind, std::string_view message, bool retryable) {
  return with_host_diagnostics([&]() -> PyError {
    Result<PyObject*> cls = class_of(kind);
    if (!cls) return std::move(cls.error());
    Result<PyRef> argument = text(message);
    if (!argument) return std::move(argument.error());
    PyRef made = PyRef::steal(PyObject_CallFunctionObjArgs(*cls, argument->get(), nullptr));
    if (!made) return PyError::fetch();
    PyRef kind_name;
    if (name_of(kind, kind_name) == nullptr) return PyError::fetch();
    if (PyObject_SetAttrString(made.get(), "kind", kind_name.get()) != 0 ||
        PyObject_SetAttrString(made.get(), "retryable", retryable ? Py_True : Py_False) != 0) {
      return PyError::fetch();
    }
    return PyError(std::move(made));
  });
}

namespace exceptions {

Result<PyRef> velquorin_error() { return PyRef::borrow(base_class()); }

// Sets `kind` and `retryable` (always False) on the class object itself at each call, overwriting
// them with the same values on repeated calls.
template <Kind kKind>
Result<PyRef> kind_class() {
  Result<PyObject*> cls = class_of(kKind);
  if (!cls) return std::unexpected(std::move(cls.error()));
  PyRef kind_name;
  if (name_of(kKind, kind_name) == nullptr) return fetched();
  if (PyObject_SetAttrString(*cls, "kind", kind_name.get()) != 0 ||
      PyObject_SetAttrString(*cls, "retryable", Py_False) != 0) {
    return fetched();
  }
  return PyRef::borrow(*cls);
}

// Explicit instantiations for all six kinds, so the template declared in the header links without
// its body being visible there.
template Result<PyRef> kind_class<Kind::Usage>();
template Result<PyRef> kind_class<Kind::Backend>();
template Result<PyRef> kind_class<Kind::Local>();
template Result<PyRef> kind_class<Kind::Cancelled>();
template Result<PyRef> kind_class<Kind::Deadline>();
template Result<PyRef> kind_class<Kind::Defect>();

}  // namespace exceptions

}  // namespace velquorin::py
