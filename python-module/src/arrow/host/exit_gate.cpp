// The exit gate's interpreter steps and the `_exit_gate` function.
#include "arrow/host/exit_gate.h"

#include "arrow/gate.h"

namespace velquorin::py::arrow::host {
namespace {

// The only attach failure the C API can report is an interpreter that is
// not, or no longer, initialized.
const gate::Host kInterpreter{
    []() noexcept { return Py_IsInitialized() != 0; },
    []() noexcept { return static_cast<int>(PyGILState_Ensure()); },
    [](int token) noexcept { PyGILState_Release(static_cast<PyGILState_STATE>(token)); },
};

PyMethodDef exit_gate_def = {
    "_exit_gate",
    close_gate,
    METH_NOARGS,
    "_exit_gate()\n--\n\nThe `atexit` hook: close the gate, and wait for releases under way.",
};

}  // namespace

PyObject* close_gate(PyObject* /*self*/, PyObject* /*unused*/) {
  // A release in flight may need the interpreter lock to finish.
  Py_BEGIN_ALLOW_THREADS
  gate::close();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

Result<PyRef> exit_gate() {
  gate::install(&kInterpreter);
  Result<PyRef> module_name = text("velquorin._velquorin");
  if (!module_name) return module_name;
  Result<PyRef> function = checked(PyCFunction_NewEx(&exit_gate_def, nullptr, module_name->get()));
  if (!function) return function;
  Result<PyRef> atexit = checked(PyImport_ImportModule("atexit"));
  if (!atexit) return atexit;
  Result<PyRef> registered =
      checked(PyObject_CallMethod(atexit->get(), "register", "O", function->get()));
  if (!registered) return registered;
  return function;
}

}  // namespace velquorin::py::arrow::host
