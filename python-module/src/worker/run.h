// The call runner: how every blocking call of the module runs its engine
// work. On the calling Python thread (interpreter lock held, inside the
// entry guard) the runner starts the call thread "velquorin-call"
// (worker/call_thread.h) and waits for its one outcome in slices of at most
// 40 ms (worker/slice.h) with the lock released, looking after each slice at the caller's
// CancelToken and, after a slice without a message, at the interpreter's
// signal check (Ctrl-C). It gives the completed value with the call's
// question events as details, or the Python exception to raise.
//
// Use (per method): check and copy the Python arguments, make the controls
// with input::controls, build an Operation whose `run` owns copies of
// everything the work needs (no Python object may reach it), and call
// run_tallied (calls that take a Tally) or run_observed; then hand the
// Completed to result::converted_with (call/converted.h). Hold no Python
// reference (PyRef, HostOwned) on the stack across the run: a daemon thread
// still waiting when the interpreter exits is ended by a forced unwind
// without the interpreter lock, and a reference released then would touch
// the interpreter without it. Keep borrowed pointers, or take the
// references after the run returns.
//
// Stopping is cooperative: on a cancelled token or an interrupt the runner
// sets the call's own cancel token and returns at once; the thread runs on
// detached, and records how the call really ended in the receipt that the
// raised exception carries as `completion`.
#pragma once

#include <Python.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/fork_safe.h"
#include "input/input.h"
#include "lib/error.h"
#include "public/error.h"
#include "public/options.h"
#include "public/results/tally.h"
#include "result/completed.h"
#include "result/observations.h"
#include "worker/call_thread.h"
#include "worker/error.h"
#include "worker/receipt.h"
#include "worker/slice.h"
#include "worker/thread.h"

namespace velquorin::py::worker {

// How the runner starts the call thread (a test fails it).
using StartThread = std::expected<void, int> (*)(std::string_view name,
                                                 std::move_only_function<void()> body);

// Test hooks of one run; the defaults are the real thing.
struct Seam {
  StartThread start = &start_named;
  ThreadSeam thread;
  // Where the run's receipt state is also kept, when set (a test reads it).
  std::shared_ptr<ReceiptState>* receipt = nullptr;
};

// Sets `exception`'s attribute `completion` to a new CompletionReceipt over
// `receipt`; nothing without a receipt. A failure leaves the exception as it
// was.
void attach_receipt(PyError& exception, const std::shared_ptr<ReceiptState>& receipt);

namespace detail {

// DefectError "defect: <fault>".
[[nodiscard]] PyError defect(std::string_view fault);

// Cancelled "the call was cancelled".
[[nodiscard]] PyError cancelled();

// Sets the call's own token and gives Cancelled "the call was cancelled"
// with `completion`: the caller's token was cancelled during the wait.
[[nodiscard]] PyError abandoned(const public_::options::CancelToken& internal,
                                const std::shared_ptr<ReceiptState>& receipt);

// The signal check after a slice without a message, at diagnostic depth 0.
// Nothing when it reports nothing; otherwise the call's own token is set and
// the exception to raise, with `completion`: a KeyboardInterrupt (or
// subclass) becomes Cancelled "the call was interrupted; ...", any other
// exception passes unchanged.
[[nodiscard]] std::optional<PyError> signalled(const public_::options::CancelToken& internal,
                                               const std::shared_ptr<ReceiptState>& receipt);

// Gives `exception` the call's question events as `details` when it has
// `facts` and no `details`; any failure on the way leaves it as it was.
void enrich(PyError& exception, const result::Observations& observations);

// Fills empty `details` with the call's events; when an event was lost, the
// DefectError "defect: a question event could not be written" with the
// call's `facts` (or the failure to make them).
[[nodiscard]] Result<void> with_events(public_::results::call::Facts& facts, result::Events& details,
                                       const result::Observations& observations);

// Releases the interpreter lock for one receive. The lock comes back
// through an explicit call, so that a thread the interpreter ends at exit
// unwinds from here (a forced unwind) instead of aborting.
template <class M>
[[nodiscard]] std::expected<M, ::velquorin::engine::fork_safe::RecvTimeoutError> receive(
    const ::velquorin::engine::fork_safe::Receiver<M>& receiver) {
  PyThreadState* saved = PyEval_SaveThread();
  auto got = receiver.recv_timeout(kWaitSlice);
  PyEval_RestoreThread(saved);
  return got;
}

}  // namespace detail

// The wait loop: slices of at most kWaitSlice until the caller's token, a
// message, a closed channel or the signal check ends it, looked at in that
// order (a cancellation seen with an outcome wins; the outcome is
// discarded). Closes the receiving end when it returns, so a later send is
// refused.
template <class T, class E>
  requires WorkerError<E>
[[nodiscard]] Result<result::Completed<T>> wait(
    ::velquorin::engine::fork_safe::Receiver<Message<T, E>> receiver,
    const public_::options::CancelToken& internal,
    const std::optional<public_::options::CancelToken>& token,
    const std::shared_ptr<ReceiptState>& receipt) {
  using ::velquorin::engine::fork_safe::RecvTimeoutError;
  for (;;) {
    auto got = detail::receive(receiver);
    if (token && token->is_cancelled()) return std::unexpected(detail::abandoned(internal, receipt));
    if (got) {
      if (!*got) return std::unexpected(detail::defect("the call panicked"));
      if (!**got) return std::unexpected(ErrorTraits<E>::raised(std::move((**got).error())));
      return std::move(***got);
    }
    if (got.error().kind() == RecvTimeoutError::Kind::Disconnected) {
      return std::unexpected(detail::defect("the call ended with no result"));
    }
    if (auto raised = detail::signalled(internal, receipt)) return std::unexpected(std::move(*raised));
  }
}

// Runs `operation` on a call thread of its own and waits for it (see the
// top of this file). `tally` is the caller's Tally, which the call thread
// adds the call's facts to. Needs the interpreter lock; returns with it.
template <class T, class E>
  requires WorkerError<E>
[[nodiscard]] Result<result::Completed<T>> run_tallied(
    const input::Controls& controls, std::optional<public_::results::tally::Tally> tally,
    Operation<T, E> operation, const Seam& seam = {}) {
  const result::Observations observations = result::Observations::make();
  std::shared_ptr<ReceiptState> receipt = ReceiptState::make();
  if (seam.receipt != nullptr) *seam.receipt = receipt;
  std::optional<PyError> failed;
  if (controls.token && controls.token->is_cancelled()) {
    // Refused before anything starts; the receipt is never shown.
    failed.emplace(detail::cancelled());
  } else {
    const public_::options::CancelToken internal = public_::options::CancelToken::make();
    auto [sender, receiver] = ::velquorin::engine::fork_safe::channel<Message<T, E>>();
    Captured<T, E> captured{
        CallControls{controls.has_deadline, controls.deadline_ms, controls.token},
        std::move(operation),
        std::move(tally),
        internal,
        receipt,
        observations,
        std::move(sender),
        seam.thread,
    };
    auto started = seam.start("velquorin-call", [captured = std::move(captured)]() mutable {
      run_inner<T, E>(std::move(captured));
    });
    if (!started) {
      // The system's reason is not shown; what was to go to the thread is
      // gone with its body.
      failed.emplace(detail::defect("a call thread could not start"));
    } else {
      Result<result::Completed<T>> waited = wait<T, E>(std::move(receiver), internal, controls.token, receipt);
      receipt.reset();
      if (waited) {
        Result<void> filled = detail::with_events(waited->facts, waited->details, observations);
        if (!filled) return std::unexpected(std::move(filled.error()));
        return waited;
      }
      failed.emplace(std::move(waited.error()));
    }
  }
  detail::enrich(*failed, observations);
  return std::unexpected(std::move(*failed));
}

// run_tallied without a caller's tally.
template <class T, class E>
  requires WorkerError<E>
[[nodiscard]] Result<result::Completed<T>> run_observed(const input::Controls& controls,
                                                        Operation<T, E> operation,
                                                        const Seam& seam = {}) {
  return run_tallied<T, E>(controls, std::nullopt, std::move(operation), seam);
}

}  // namespace velquorin::py::worker
