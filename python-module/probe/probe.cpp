// _velquorin_probe: a test-only module built from the module's sources plus
// the entries below, which reach states Python cannot cause (a fault inside
// a guarded entry, the thread's diagnostic depth, a thread parked inside an
// entry with the interpreter lock released). The test command builds it
// beside the wheel; it is never installed. Its execution step is the
// module's own, so it carries the module's classes (its own copies of them).
#include <Python.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "arrow.h"
#include "arrow_export.h"
#include "asked.h"
#include "diagnostics/guard.h"
#include "diagnostics/host_owned.h"
#include "engine/workers.h"
#include "inputs.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "lib/module.h"

namespace velquorin::py::probe {
namespace {

using engine::workers::DIAGNOSTIC_DEPTH;

PyObject* depth(PyObject*, PyObject*) {
  return PyLong_FromSize_t(DIAGNOSTIC_DEPTH);
}

// A guarded entry whose work faults outside any call into the interpreter.
PyObject* guard_fault(PyObject*, PyObject*) {
  return entry([]() -> Result<PyRef> {
    return guard([]() -> Result<PyRef> { throw std::runtime_error("probe fault"); });
  });
}

// A guarded entry whose work gives UsageError `message`.
PyObject* guard_usage(PyObject*, PyObject* message) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(message, &size);
  if (utf8 == nullptr) return nullptr;
  return entry([&]() -> Result<PyRef> {
    return guard([&]() -> Result<PyRef> {
      return std::unexpected(raise(Kind::Usage, std::string_view(utf8, size), false));
    });
  });
}

// A guarded entry that calls `callable` (at depth 0, as every call into the
// interpreter) and gives (depth before the call, depth after it) as the work
// saw them.
PyObject* guard_calls(PyObject*, PyObject* callable) {
  return entry([&]() -> Result<PyRef> {
    return guard([&]() -> Result<PyRef> {
      const std::size_t before = DIAGNOSTIC_DEPTH;
      Result<PyRef> called = engine::workers::with_host_diagnostics(
          [&] { return checked(PyObject_CallNoArgs(callable)); });
      if (!called) return called;
      const std::size_t after = DIAGNOSTIC_DEPTH;
      return checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(before),
                                   static_cast<Py_ssize_t>(after)));
    });
  });
}

// The exception that raise(kind, message, retryable) makes, returned (not
// raised) so that a test can look at it.
PyObject* make_error(PyObject*, PyObject* args) {
  int kind = 0;
  const char* message = nullptr;
  int retryable = 0;
  if (!PyArg_ParseTuple(args, "isp:make_error", &kind, &message, &retryable)) return nullptr;
  if (kind < 0 || kind > 5) {
    PyErr_SetString(PyExc_ValueError, "a kind is 0 to 5");
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    return std::move(raise(static_cast<Kind>(kind), message, retryable != 0)).take();
  });
}

// A guarded entry that holds the only reference to what `factory` makes in
// a HostOwned and drops it inside the work (at depth 1), so that the
// object's finaliser can report the depth it ran at.
PyObject* drop_in_guard(PyObject*, PyObject* factory) {
  return entry([&]() -> Result<PyRef> {
    return guard([&]() -> Result<PyRef> {
      Result<PyRef> made = engine::workers::with_host_diagnostics(
          [&] { return checked(PyObject_CallNoArgs(factory)); });
      if (!made) return made;
      diagnostics::HostOwned held(std::move(*made));
      held.reset();
      return PyRef::borrow(Py_None);
    });
  });
}

// Drops a HostOwned on a thread the interpreter does not know, which test
// builds refuse (the process aborts).
PyObject* drop_on_engine_thread(PyObject*, PyObject* object) {
  diagnostics::HostOwned held(PyRef::borrow(object));
  std::thread([held = std::move(held)]() mutable { held.reset(); }).join();
  Py_RETURN_NONE;
}

std::atomic<int> parked{0};

// Parks the calling thread inside a guarded entry for good: it lets the
// interpreter lock go and takes it back every millisecond, as a call's wait
// does. At interpreter exit CPython ends such a thread (a forced unwind)
// when it takes the lock back.
PyObject* park(PyObject*, PyObject*) {
  return entry([]() -> Result<PyRef> {
    return guard([]() -> Result<PyRef> {
      parked.fetch_add(1);
      for (;;) {
        PyThreadState* saved = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(saved);
      }
    });
  });
}

PyObject* parked_count(PyObject*, PyObject*) { return PyLong_FromLong(parked.load()); }

PyMethodDef methods[] = {
    {"depth", &depth, METH_NOARGS, nullptr},
    {"guard_fault", &guard_fault, METH_NOARGS, nullptr},
    {"guard_usage", &guard_usage, METH_O, nullptr},
    {"guard_calls", &guard_calls, METH_O, nullptr},
    {"make_error", &make_error, METH_VARARGS, nullptr},
    {"drop_in_guard", &drop_in_guard, METH_O, nullptr},
    {"drop_on_engine_thread", &drop_on_engine_thread, METH_O, nullptr},
    {"park", &park, METH_NOARGS, nullptr},
    {"parked", &parked_count, METH_NOARGS, nullptr},
    {"column_arrow", &column_arrow, METH_VARARGS, nullptr},
    {"frame_arrow", &frame_arrow, METH_VARARGS, nullptr},
    {"live_keeps", &live_keeps, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&lib::exec)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_arrow_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_asked_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_input_entries)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velquorin_probe", "", 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velquorin::py::probe

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velquorin_probe() {
  return PyModuleDef_Init(&velquorin::py::probe::module_def);
}
