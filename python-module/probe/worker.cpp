// Runs of the call runner with operations and faults Python cannot cause:
// an operation that throws, a question event that cannot be written, a
// fault in a given step of the call thread's body, a thread that cannot
// start, controls the Python side never makes, a conversion that fails.
#include "worker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "call/converted.h"
#include "call/tally.h"
#include "diagnostics/guard.h"
#include "events.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "probe_args.h"
#include "public/results/call.h"
#include "public/results/observation.h"
#include "threads.h"
#include "worker/completion.h"
#include "worker/run.h"
#include "worker/token.h"

namespace velquorin::py::probe {
namespace {

using public_::results::call::Facts;

// How many operations have started, and whether the last run's did.
std::atomic<long> operations_started{0};
std::atomic<bool> operation_ran{false};
// Counts release() calls: a holding operation goes on at the first release
// after its run began.
std::atomic<long> releases{0};

Facts one_request() {
  Facts facts;
  facts.records = 1;
  facts.requests_sent = 1;
  facts.model = "model-a";
  facts.seconds = 0.5;
  return facts;
}

int fault_step = 0;

void fault_at(int step) {
  if (step == fault_step) throw std::runtime_error("probe fault in the call thread");
}

std::expected<void, int> no_thread(std::string_view, std::move_only_function<void()>) {
  return std::unexpected(EAGAIN);
}

// The operation of `kind`: "ok" gives "done" with one_request() facts;
// "throw" faults; "lost" hands the observer an event that cannot be
// written (its model holds a surrogate's bytes; "lost-byte" a byte that
// starts no UTF-8 character), then succeeds; "fail" gives a backend error without facts;
// "events" records two question events, then succeeds; "own" records one
// and succeeds with details of its own; "fail-facts" records one and fails
// with facts; "cancel" cancels the caller's token, then succeeds. With
// `hold`, it first waits for release().
worker::Operation<std::string> operation_of(std::string kind, bool hold,
                                            std::optional<public_::options::CancelToken> caller) {
  worker::Operation<std::string> operation;
  operation.run = [kind = std::move(kind), hold, held = releases.load(), caller](
                      public_::options::CallOptions options)
      -> std::expected<result::Completed<std::string>, public_::error::Error> {
    operation_ran = true;
    ++operations_started;
    while (hold && releases.load() == held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (kind == "throw") throw std::runtime_error("probe fault in the operation");
    if (kind == "lost" || kind == "lost-byte") {
      public_::results::observation::ObservedQuestion question;
      question.question_sha256 = std::string(64, 'a');
      // Neither is UTF-8.
      question.model = kind == "lost" ? "\xed\xa0\x80" : "\xff";
      options.observer({.question = &question, .index = 0});
    }
    if (kind == "events" || kind == "own" || kind == "fail-facts") {
      public_::results::observation::ObservedQuestion question;
      question.question_sha256 = std::string(64, 'a');
      question.model = "model-a";
      const int events = kind == "events" ? 2 : 1;
      for (int i = 0; i < events; ++i) {
        options.observer({.question = &question, .index = static_cast<std::uint64_t>(i)});
      }
    }
    if (kind == "fail") {
      return std::unexpected(public_::error::Error::of(public_::error::Kind::Backend, "probe failure"));
    }
    if (kind == "fail-facts") {
      return std::unexpected(public_::error::Error::with_facts(
          public_::error::Error::of(public_::error::Kind::Backend, "probe failure"), one_request()));
    }
    if (kind == "cancel") caller->cancel();
    auto completed = result::Completed<std::string>::make("done", one_request());
    if (kind == "own") completed.details = one_event(0, "own");
    return completed;
  };
  return operation;
}

// run(kind, step=0, start=True, deadline=None, token=None, tally=None,
// hold=False):
// runs operation `kind` (above) through the call runner with a fault at
// `step` of the thread body (2, 3, 5 or 6; 0 for none), a thread start
// that fails when `start` is False, and the given controls and tally. Gives
// (the Call or the exception, the run's CompletionReceipt or None, whether
// the operation ran).
PyObject* run(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"kind",  "step",  "start", "deadline",
                                "token", "tally", "hold",  nullptr};
  const char* kind = nullptr;
  int step = 0;
  int start = 1;
  PyObject* deadline = Py_None;
  PyObject* token = Py_None;
  PyObject* tally = Py_None;
  int hold = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|ipOOOp:run", const_cast<char**>(names), &kind,
                                   &step, &start, &deadline, &token, &tally, &hold)) {
    return nullptr;
  }
  return guarded([&]() -> Result<PyRef> {
    input::Controls controls;
    if (deadline != Py_None) {
      controls.has_deadline = true;
      controls.deadline_ms = PyLong_AsLongLong(deadline);
      if (PyErr_Occurred()) return fetched();
    }
    if (token != Py_None) controls.token = worker::token_of(token);
    std::optional<public_::results::tally::Tally> summed;
    if (tally != Py_None) summed = tally::tally_of(tally);
    fault_step = step;
    operation_ran = false;
    std::shared_ptr<worker::ReceiptState> receipt;
    worker::Seam seam;
    if (!start) seam.start = &no_thread;
    if (step != 0) seam.thread.at_step = &fault_at;
    seam.receipt = &receipt;
    const bool refused = !start || (controls.token && controls.token->is_cancelled());
    Result<result::Completed<std::string>> completed = worker::run_tallied(
        controls, std::move(summed), operation_of(kind, hold != 0, controls.token), seam);
    keep_last_receipt(receipt);
    Result<PyRef> outcome =
        completed ? result::converted_with(std::move(*completed),
                                           [](std::string&& value) { return text(value); })
                  : Result<PyRef>(std::move(completed.error()).take());
    if (!outcome) outcome = std::move(outcome.error()).take();
    PyRef shown = PyRef::borrow(Py_None);
    // The receipt of a call that never started is never shown.
    if (receipt && !refused) {
      Result<PyRef> made = worker::completion_receipt(receipt);
      if (!made) return made;
      shown = std::move(*made);
    }
    return checked(
        Py_BuildValue("(OOO)", outcome->get(), shown.get(), operation_ran ? Py_True : Py_False));
  });
}

// fill_tally(tally, requests): adds the facts of one call that sent
// `requests` requests to a Tally.
PyObject* fill_tally(PyObject*, PyObject* args) {
  return entry_with<PyObject*, unsigned long long>(
      args, "OK:fill_tally", [](PyObject* tally, unsigned long long requests) -> Result<PyRef> {
        auto summed = tally::tally_of(tally);
        if (!summed) return std::unexpected(PyError::of(PyExc_TypeError, "a Tally"));
        Facts facts;
        facts.requests_sent = requests;
        if (!summed->start().finish(facts)) {
          return std::unexpected(PyError::of(PyExc_OverflowError, "the tally refused the facts"));
        }
        return PyRef::borrow(Py_None);
      });
}

// unconverted(raising): the conversion of a completed call (one_request()
// facts, one event) whose value is built by calling `raising`; gives the
// exception that conversion raises, or the Call when it does not fail.
PyObject* unconverted(PyObject*, PyObject* raising) {
  return entry([&]() -> Result<PyRef> {
    auto completed = result::Completed<int>::make(0, one_request());
    completed.details = one_event(0);
    Result<PyRef> made = result::converted_with(std::move(completed), [&](int&&) {
      return checked(PyObject_CallNoArgs(raising));
    });
    if (made) return made;
    return std::move(made.error()).take();
  });
}

PyObject* release(PyObject*, PyObject*) {
  ++releases;
  Py_RETURN_NONE;
}

// How many operations have started so far.
PyObject* started(PyObject*, PyObject*) { return PyLong_FromLong(operations_started.load()); }

PyMethodDef entries[] = {
    {"release", &release, METH_NOARGS, nullptr},
    {"started", &started, METH_NOARGS, nullptr},
    {"run", args::method(&run), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"fill_tally", &fill_tally, METH_VARARGS, nullptr},
    {"unconverted", &unconverted, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_worker_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
