// Probe entries for the checks of Python inputs: each runs one routine
// inside the entry guard and gives its result back as plain Python values,
// so that tests reach routines whose callers are not in the module yet.
#define PY_SSIZE_T_CLEAN
#include "inputs.h"

#include "diagnostics/guard.h"
#include "input/input.h"
#include "lib/made.h"
#include "probe_args.h"

namespace velquorin::py::probe {
namespace {

// Exposes the input checks as probe functions that run one check each and give its result back as
// plain Python values: lists of str or None, a str, a bool, name and kind pairs, a tuple, or an
// int. Each entry runs inside guarded or guarded_with, and then or mapped chains the check's
// result into a converter. texts_of is the shared list builder for the texts and listed_nullable
// results. add_input_entries adds the table of entries to a module.
Result<PyRef> texts_of(const std::vector<std::optional<std::string>>& items) {
  Result<PyRef> list = checked(PyList_New(0));
  if (!list) return list;
  for (const auto& item : items) {
    // An empty item becomes None, borrowed because Py_None is shared.
    Result<PyRef> value = item ? text(*item) : PyRef::borrow(Py_None);
    if (!value) return value;
    // PyList_Append takes its own reference, so `value` can be released at the end of the turn.
    if (PyList_Append(list->get(), value->get()) < 0) return fetched();
  }
  return list;
}

PyObject* probe_texts(PyObject*, PyObject* records) {
  return guarded([&]() -> Result<PyRef> {
    return then(input::texts(records), [](const std::vector<std::string>& got) {
      // Wraps each text in an optional so texts_of can be reused; every element here is set.
      return texts_of(std::vector<std::optional<std::string>>(got.begin(), got.end()));
    });
  });
}

PyObject* probe_listed_nullable(PyObject*, PyObject* items) {
  return guarded([&]() -> Result<PyRef> { return then(input::listed_nullable(items), texts_of); });
}

PyObject* probe_top(PyObject*, PyObject* object) {
  return guarded([&]() -> Result<PyRef> {
    return then(input::top(object), [](const std::string& package) { return text(package); });
  });
}

PyObject* probe_is_column(PyObject*, PyObject* object) {
  return guarded([&]() -> Result<PyRef> {
    return mapped(input::is_column(object),
                  [](bool column) { return PyRef::borrow(column ? Py_True : Py_False); });
  });
}

PyObject* probe_string(PyObject*, PyObject* args) {
  return guarded_with<PyObject*, const char*>(args, "Os", [](PyObject* object, const char* label) {
    return then(input::string(object, label), [](const std::optional<std::string>& got) {
      // A check that gives no string yields None.
      return got ? text(*got) : Result<PyRef>(PyRef::borrow(Py_None));
    });
  });
}

PyObject* probe_polars_frame(PyObject*, PyObject* args) {
  return guarded_with<PyObject*, const char*>(
      args, "Os", [](PyObject* object, const char* verb) -> Result<PyRef> {
        Result<void> accepted = input::polars_frame(object, verb);
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        // Success carries no value, so it is given as None. The check's error is passed on.
        return PyRef::borrow(Py_None);
      });
}

PyObject* probe_entities(PyObject*, PyObject* given) {
  return guarded([&]() -> Result<PyRef> {
    auto got = input::entities(given);
    if (!got) return std::unexpected(std::move(got.error()));
    Result<PyRef> list = checked(PyList_New(0));
    if (!list) return list;
    for (const auto& entity : *got) {
      // The sizes are passed with s#, so a name or kind needs no terminating null, and embedded
      // nulls are kept.
      Result<PyRef> pair = checked(Py_BuildValue(
          "(s#s#)", entity.name().data(), static_cast<Py_ssize_t>(entity.name().size()),
          entity.kind().data(), static_cast<Py_ssize_t>(entity.kind().size())));
      if (!pair) return pair;
      if (PyList_Append(list->get(), pair->get()) < 0) return fetched();
    }
    return list;
  });
}

// controls(deadline, cancelled): `cancelled` None gives no token, a bool a
// token in that state. Gives (has deadline, milliseconds, token state or
// None).
PyObject* probe_controls(PyObject*, PyObject* args) {
  return guarded_with<PyObject*, PyObject*>(
      args, "OO", [](PyObject* deadline, PyObject* cancelled) -> Result<PyRef> {
        std::optional<public_::options::CancelToken> token;
        // Only None gives no token. True gives a token cancelled before the check; False or any
        // other value gives an uncancelled token.
        if (cancelled != Py_None) {
          token = public_::options::CancelToken::make();
          if (cancelled == Py_True) token->cancel();
        }
        auto got = input::controls(deadline, token);
        if (!got) return std::unexpected(std::move(got.error()));
        // The state comes from the token that controls returned, not from the one made above.
        PyObject* state = !got->token ? Py_None : got->token->is_cancelled() ? Py_True : Py_False;
        // "O" adds its own reference, so the shared True, False and None need none here.
        // deadline_ms is widened to long long for "L".
        return checked(Py_BuildValue("(OLO)", got->has_deadline ? Py_True : Py_False,
                                     static_cast<long long>(got->deadline_ms), state));
      });
}

PyObject* probe_whole(PyObject*, PyObject* args) {
  return guarded_with<PyObject*, const char*>(
      args, "Os", [](PyObject* object, const char* message) {
        // The 64-bit result becomes a Python int.
        return then(input::whole(object, message),
                    [](std::int64_t n) { return checked(PyLong_FromLongLong(n)); });
      });
}

// METH_O entries get their one argument directly, while METH_VARARGS entries parse a tuple with
// the formats above.
PyMethodDef entries[] = {
    {"texts", probe_texts, METH_O, nullptr},
    {"listed_nullable", probe_listed_nullable, METH_O, nullptr},
    {"top", probe_top, METH_O, nullptr},
    {"is_column", probe_is_column, METH_O, nullptr},
    {"string", probe_string, METH_VARARGS, nullptr},
    {"polars_frame", probe_polars_frame, METH_VARARGS, nullptr},
    {"entities", probe_entities, METH_O, nullptr},
    {"controls", probe_controls, METH_VARARGS, nullptr},
    {"whole", probe_whole, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns PyModule_AddFunctions' result: 0, or -1 with an exception set, as an execution step.
int add_input_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
