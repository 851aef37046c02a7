// Threads that the interpreter's exit or a fork leaves behind, made on
// purpose: a thread that pthread_exit ends inside each of the module's
// traps (as CPython ends a thread that takes the interpreter lock back while
// it finalizes), and a lock that a thread of its own holds while the test
// forks.
#include "threads.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "call/tally.h"
#include "diagnostics/guard.h"
#include "engine/workers.h"
#include "lib/error.h"
#include "stream/stream.h"
#include "worker/receipt.h"

namespace velquorin::py::probe {
namespace {

std::shared_ptr<worker::ReceiptState> last_receipt;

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

// The lock a thread of the probe holds, and that thread. Never destroyed: a
// forked child has the memory but not the thread.
struct Holder {
  std::promise<void> release;
  std::thread thread;
};
Holder* holder = nullptr;

// The lock of what `what` names: "tally" the Tally `object`, "receipt" the
// last run's receipt, "stream" the _Stream `object`'s event channel.
std::mutex* lock_of(std::string_view what, PyObject* object) {
  if (what == "tally") {
    auto tally = tally::tally_of(object);
    return tally ? &tally->lock_for_test() : nullptr;
  }
  if (what == "receipt") return last_receipt ? &last_receipt->lock_for_test() : nullptr;
  if (what == "stream") return stream::events_lock_for_test(object);
  return nullptr;
}

// hold_lock(what, object=None): a thread of the probe takes the lock of
// `what` (lock_of above) and holds it until release_lock(); returns once it
// holds it.
PyObject* hold_lock(PyObject*, PyObject* args) {
  const char* what = nullptr;
  PyObject* object = Py_None;
  if (!PyArg_ParseTuple(args, "s|O:hold_lock", &what, &object)) return nullptr;
  if (holder != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "a lock is held already");
    return nullptr;
  }
  std::mutex* mutex = lock_of(what, object);
  if (mutex == nullptr) {
    PyErr_SetString(PyExc_ValueError, "a Tally, the last run's receipt, or an open _Stream");
    return nullptr;
  }
  holder = new Holder();
  std::promise<void> taken;
  std::future<void> held = taken.get_future();
  holder->thread = std::thread([mutex, &taken, released = holder->release.get_future()] {
    std::lock_guard lock(*mutex);
    taken.set_value();
    released.wait();
  });
  Py_BEGIN_ALLOW_THREADS
  held.wait();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* release_lock(PyObject*, PyObject*) {
  if (holder == nullptr) Py_RETURN_NONE;
  Holder* held = std::exchange(holder, nullptr);
  held->release.set_value();
  Py_BEGIN_ALLOW_THREADS
  held->thread.join();
  Py_END_ALLOW_THREADS
  delete held;
  Py_RETURN_NONE;
}

PyMethodDef entries[] = {
    {"exit_thread_in", &exit_thread_in, METH_O, nullptr},
    {"hold_lock", &hold_lock, METH_VARARGS, nullptr},
    {"release_lock", &release_lock, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void keep_last_receipt(std::shared_ptr<worker::ReceiptState> receipt) {
  last_receipt = std::move(receipt);
}

int add_thread_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
