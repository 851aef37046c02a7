// _velquorin_probe: a test-only module built from the module's sources plus
// the entries below, which reach states Python cannot cause (a fault inside
// a guarded entry, the thread's diagnostic depth, a thread parked inside an
// entry with the interpreter lock released). The test command builds it
// beside the wheel; it is never installed. Its execution step is the
// module's own, so it carries the module's classes (its own copies of them).
#include <Python.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "arrow.h"
#include "arrow_export.h"
#include "asked.h"
#include "call/call.h"
#include "calls.h"
#include "diagnostics/guard.h"
#include "diagnostics/host_owned.h"
#include "engine/workers.h"
#include "events.h"
#include "inputs.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "lib/frozen.h"
#include "probe_args.h"
#include "public/error.h"
#include "public/results/call.h"
#include "public/results/observation.h"
#include "result/completed.h"
#include "result/observations.h"
#include "start/module.h"
#include "stop.h"
#include "stream.h"
#include "threads.h"
#include "worker.h"
#include "worker/error.h"

namespace velquorin::py::probe {
namespace {

using engine::workers::DIAGNOSTIC_DEPTH;

PyObject* depth(PyObject*, PyObject*) {
  return PyLong_FromSize_t(DIAGNOSTIC_DEPTH);
}

// A guarded entry whose work faults outside any call into the interpreter.
PyObject* guard_fault(PyObject*, PyObject*) {
  return guarded([]() -> Result<PyRef> { throw std::runtime_error("probe fault"); });
}

// A guarded entry whose work gives UsageError `message`.
PyObject* guard_usage(PyObject*, PyObject* message) {
  return entry([&]() -> Result<PyRef> {
    return then(args::text(message), [](const std::string& text) {
      return guard(
          [&]() -> Result<PyRef> { return std::unexpected(raise(Kind::Usage, text, false)); });
    });
  });
}

// A guarded entry that calls `callable` (at depth 0, as every call into the
// interpreter) and gives (depth before the call, depth after it) as the work
// saw them.
PyObject* guard_calls(PyObject*, PyObject* callable) {
  return guarded([&]() -> Result<PyRef> {
    const std::size_t before = DIAGNOSTIC_DEPTH;
    Result<PyRef> called = engine::workers::with_host_diagnostics(
        [&] { return checked(PyObject_CallNoArgs(callable)); });
    if (!called) return called;
    const std::size_t after = DIAGNOSTIC_DEPTH;
    return checked(
        Py_BuildValue("(nn)", static_cast<Py_ssize_t>(before), static_cast<Py_ssize_t>(after)));
  });
}

// An unguarded entry (as a getter or a small constructor is) whose body
// faults: "memory" throws std::bad_alloc, any other text a runtime_error
// carrying that text.
PyObject* unguarded_fault(PyObject*, PyObject* what) {
  return entry([&]() -> Result<PyRef> {
    Result<std::string> text = args::text(what);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text == "memory") throw std::bad_alloc();
    throw std::runtime_error(*text);
  });
}

// The exception that raise(kind, message, retryable) makes, returned (not
// raised) so that a test can look at it.
PyObject* make_error(PyObject*, PyObject* args) {
  return entry_with<int, const char*, int>(
      args, "isp:make_error", [](int number, const char* message, int retryable) {
        return then(kind_of(number), [&](Kind kind) -> Result<PyRef> {
          return std::move(raise(kind, message, retryable != 0)).take();
        });
      });
}

// A guarded entry that holds the only reference to what `factory` makes in
// a HostOwned and drops it inside the work (at depth 1), so that the
// object's finaliser can report the depth it ran at.
PyObject* drop_in_guard(PyObject*, PyObject* factory) {
  return guarded([&]() -> Result<PyRef> {
    Result<PyRef> made = engine::workers::with_host_diagnostics(
        [&] { return checked(PyObject_CallNoArgs(factory)); });
    if (!made) return made;
    diagnostics::HostOwned held(std::move(*made));
    held.reset();
    return PyRef::borrow(Py_None);
  });
}

// Drops a HostOwned on a thread the interpreter does not know, which test
// builds refuse (the process aborts).
PyObject* drop_on_engine_thread(PyObject*, PyObject* object) {
  diagnostics::HostOwned held(PyRef::borrow(object));
  std::thread([held = std::move(held)]() mutable { held.reset(); }).join();
  Py_RETURN_NONE;
}

// The frozen Python form of a JSON text.
PyObject* frozen(PyObject*, PyObject* json) {
  return entry([&]() -> Result<PyRef> {
    return then(args::text(json), [](const std::string& text) -> Result<PyRef> {
      auto read = core::json::Json::parse(text);
      if (!read) return std::unexpected(PyError::of(PyExc_ValueError, read.error().message()));
      return result::frozen(*read);
    });
  });
}

// call(value, seconds, cost or None, [event descriptions]): the Call of a
// completed call with those facts and events (probe/events.cpp).
PyObject* make_call(PyObject*, PyObject* args) {
  return entry_with<PyObject*, double, const char*, PyObject*>(
      args, "OdzO:call",
      [](PyObject* value, double seconds, const char* cost, PyObject* events) -> Result<PyRef> {
        auto completed =
            result::Completed<PyRef>::make(PyRef::borrow(value), facts_of(seconds, cost));
        Result<result::Events> details = events_of(events);
        if (!details) return std::unexpected(std::move(details.error()));
        completed.details = std::move(*details);
        return result::call(std::move(completed));
      });
}

// details([kind, ...]): pushes one event per kind into a call's
// observations ("question": a question event with the item's index,
// "value": a value event, "lost": a question event whose write failed) and
// gives python_details of the snapshot, or the snapshot's failure text.
PyObject* details(PyObject*, PyObject* kinds) {
  return entry([&]() -> Result<PyRef> {
    const result::Observations observations = result::Observations::make();
    public_::results::observation::ObservedQuestion question;
    question.question_sha256 = std::string(64, 'a');
    question.model = "model-a";
    question.url = "http://127.0.0.1:1/v1";
    question.requests_sent = 1;
    question.answer = public_::results::Judgment{public_::results::Judgment::Decision{0}};
    const public_::results::Judgment judged{public_::results::Judgment::Decision{1}};
    const Py_ssize_t n = PyObject_Length(kinds);
    if (n < 0) return fetched();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(kinds, i));
      if (!item) return fetched();
      const char* kind = PyUnicode_AsUTF8AndSize(item.get(), nullptr);
      if (kind == nullptr) return fetched();
      const std::string_view k(kind);
      if (k == "question") {
        observations.push({.question = &question, .index = static_cast<std::uint64_t>(i)});
      } else if (k == "value") {
        observations.push({.value_event = public_::results::observation::ValueEvent::Judged,
                           .index = static_cast<std::uint64_t>(i),
                           .judged = &judged});
      } else if (k == "lost") {
        observations.lose();
      } else {
        return std::unexpected(PyError::of(PyExc_ValueError, "question, value or lost"));
      }
    }
    auto events = observations.snapshot();
    if (!events) return text(events.error().message());
    return result::python_details(*events);
  });
}

// raised(kind, message, retryable, with_facts): the exception of a public
// error, returned (not raised), made through the call runner's traits. A
// public error is retryable only as the engine's retryable HTTP status, so
// retryable=True gives that backend error in place of kind and message.
PyObject* raised(PyObject*, PyObject* args) {
  return entry_with<int, const char*, int, int>(
      args, "ispp:raised", [](int number, const char* message, int retryable, int with_facts) {
        return then(kind_of(number), [&](Kind kind) -> Result<PyRef> {
          public_::error::Error error = public_::error::Error::of(kind, message);
          if (with_facts) {
            error = public_::error::Error::with_facts(std::move(error), facts_of(2, nullptr));
          }
          if (retryable) {
            // Only the engine's retryable statuses make a retryable public error.
            error = public_::error::Error::from(engine::error::Error(engine::error::Status{503}));
          }
          return std::move(worker::ErrorTraits<public_::error::Error>::raised(std::move(error)))
              .take();
        });
      });
}

std::atomic<int> parked{0};

// Parks the calling thread inside a guarded entry for good: it lets the
// interpreter lock go and takes it back every millisecond, as a call's wait
// does. At interpreter exit CPython ends such a thread (a forced unwind)
// when it takes the lock back.
PyObject* park(PyObject*, PyObject*) {
  return guarded([]() -> Result<PyRef> {
    parked.fetch_add(1);
    for (;;) {
      PyThreadState* saved = PyEval_SaveThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      PyEval_RestoreThread(saved);
    }
  });
}

PyObject* parked_count(PyObject*, PyObject*) { return PyLong_FromLong(parked.load()); }

PyMethodDef methods[] = {
    {"depth", &depth, METH_NOARGS, nullptr},
    {"guard_fault", &guard_fault, METH_NOARGS, nullptr},
    {"guard_usage", &guard_usage, METH_O, nullptr},
    {"guard_calls", &guard_calls, METH_O, nullptr},
    {"unguarded_fault", &unguarded_fault, METH_O, nullptr},
    {"make_error", &make_error, METH_VARARGS, nullptr},
    {"drop_in_guard", &drop_in_guard, METH_O, nullptr},
    {"drop_on_engine_thread", &drop_on_engine_thread, METH_O, nullptr},
    {"frozen", &frozen, METH_O, nullptr},
    {"call", &make_call, METH_VARARGS, nullptr},
    {"converted_documents", &converted_documents, METH_VARARGS, nullptr},
    {"annotated", &annotated, METH_VARARGS, nullptr},
    {"details", &details, METH_O, nullptr},
    {"raised", &raised, METH_VARARGS, nullptr},
    {"park", &park, METH_NOARGS, nullptr},
    {"parked", &parked_count, METH_NOARGS, nullptr},
    {"column_arrow", &column_arrow, METH_VARARGS, nullptr},
    {"held_cells", &held_cells, METH_VARARGS, nullptr},
    {"column_of_cells", &column_of_cells, METH_VARARGS, nullptr},
    {"frame_arrow", &frame_arrow, METH_VARARGS, nullptr},
    {"live_keeps", &live_keeps, METH_NOARGS, nullptr},
    {"pandas_pair", &pandas_pair, METH_VARARGS, nullptr},
    {"stop_raised", &stop_raised, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&lib::exec)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_arrow_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_asked_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_input_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_worker_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_stream_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_event_entries)},
    {Py_mod_exec, reinterpret_cast<void*>(&add_thread_entries)},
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
