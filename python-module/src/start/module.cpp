// The execution step of the module (and of the test probe, which runs the
// same step before adding its own entries).
#include "start/module.h"

#include "diagnostics/guard.h"

namespace velquorin::py::lib {

namespace {

// The interpreter that imported the module first. The exception classes and
// type objects are process-wide, and Python objects must not pass between
// interpreters, so every other interpreter is refused.
PyInterpreterState* first_interpreter = nullptr;

[[nodiscard]] Result<void> exec_step(PyObject* module) {
  PyInterpreterState* here = PyInterpreterState_Get();
  if (first_interpreter == nullptr) first_interpreter = here;
  if (here != first_interpreter) {
    return std::unexpected(PyError::of(
        PyExc_ImportError, "velquorin._velquorin runs in one interpreter of a process"));
  }
  for (const Addition& addition : additions()) {
    Result<PyRef> object = addition.make();
    if (!object) return std::unexpected(std::move(object.error()));
    if (Result<void> added = add(module, addition.name, object->get()); !added) return added;
  }
  return {};
}

}  // namespace

Result<void> add(PyObject* module, const char* name, PyObject* object) {
  if (PyModule_AddObjectRef(module, name, object) != 0) return fetched();
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  PyRef made;
  if (all == nullptr) {
    made = PyRef::steal(PyList_New(0));
    if (!made || PyDict_SetItemString(dict, "__all__", made.get()) != 0) return fetched();
    all = made.get();
  }
  Result<PyRef> entry_name = text(name);
  if (!entry_name) return std::unexpected(std::move(entry_name.error()));
  if (PyList_Append(all, entry_name->get()) != 0) return fetched();
  return {};
}

int exec(PyObject* module) {
  return trapped(-1, [&] {
    return ::velquorin::engine::workers::with_host_diagnostics([&] {
      Result<void> done = exec_step(module);
      if (done) return 0;
      std::move(done.error()).restore();
      return -1;
    });
  });
}

}  // namespace velquorin::py::lib
