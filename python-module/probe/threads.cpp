// Threads that the interpreter's exit leaves behind, made on purpose: a
// thread that pthread_exit ends inside each of the module's traps, as
// CPython ends a thread that takes the interpreter lock back while it
// finalizes.
#include "threads.h"

#include <pthread.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "diagnostics/guard.h"
#include "engine/workers.h"
#include "lib/error.h"

namespace velquorin::py::probe {
namespace {

// exit_thread_in(where): a thread of its own that pthread_exit ends inside
// `where`: "guard" (a guarded entry's work), "trapped" (an unguarded
// entry's body) or "host" (a call into the host). Gives True once the
// thread has ended; a trap that swallowed the unwind would have ended the
// process instead (glibc aborts), and one that bound a reference to it
// stops the sanitizer builds.
PyObject* exit_thread_in(PyObject*, PyObject* where_object) {
  const char* where = PyUnicode_AsUTF8AndSize(where_object, nullptr);
  if (where == nullptr) return nullptr;
  const std::string_view which = where;
  if (which != "guard" && which != "trapped" && which != "host") {
    PyErr_SetString(PyExc_ValueError, "guard, trapped or host");
    return nullptr;
  }
  std::atomic<bool> unwound{false};
  Py_BEGIN_ALLOW_THREADS
  std::thread([&] {
    struct Mark {
      std::atomic<bool>& unwound;
      ~Mark() { unwound = true; }
    } mark{unwound};
    if (which == "guard") {
      (void)guard([]() -> Result<PyRef> { pthread_exit(nullptr); });
    } else if (which == "trapped") {
      (void)trapped(-1, []() -> int { pthread_exit(nullptr); });
    } else {
      engine::workers::with_host_diagnostics([] { pthread_exit(nullptr); });
    }
  }).join();
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(unwound.load() ? 1 : 0);
}

PyMethodDef entries[] = {
    {"exit_thread_in", &exit_thread_in, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_thread_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
