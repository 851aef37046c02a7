// The call thread: everything that runs on "velquorin-call" for one
// blocking call. `work` turns the call's controls into call options, runs
// the operation, and settles the caller's tally and the call's own;
// `run_inner`, the thread body, runs `work` at a raised diagnostic depth
// with every fault trapped, stores the terminal record in the receipt, and
// only then sends the one outcome message to the waiting Python thread.
//
// Python-free: nothing that reaches this thread is a Python object. Locks
// (observations, receipt, channel, tallies) are taken one at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/batch.h"
#include "engine/fork_safe.h"
#include "engine/workers.h"
#include "public/error.h"
#include "public/options.h"
#include "public/results/tally.h"
#include "result/completed.h"
#include "result/observations.h"
#include "worker/error.h"
#include "worker/receipt.h"

namespace velquorin::py::worker {

// A call's deadline and the caller's cancel token, as the Python side read
// them (input::controls).
struct CallControls {
  bool has_deadline = false;
  // Whole milliseconds; -1 stands for no deadline.
  std::int64_t deadline_ms = -1;
  std::optional<public_::options::CancelToken> token;
};

// The engine work of one call, with what the call thread adds to its
// options: the call's batch and shared context when the caller gave them.
// `run` owns everything the operation captured (engine handle, question,
// records); it is released as soon as it returns. It is handed the call
// options with the deadline, the call's cancel token, the interrupt check
// and the observer already set.
template <class T, class E = public_::error::Error>
struct Operation {
  using Value = T;
  using Error = E;
  std::optional<core::batch::Setting> batch;
  std::optional<std::string> context;
  std::move_only_function<std::expected<result::Completed<T>, E>(public_::options::CallOptions)> run;
};

// Test hooks of the call thread. `at_step` is called before steps 2 to 6
// of the thread body with the step's number; a throw there is a fault of
// that step.
struct ThreadSeam {
  void (*at_step)(int step) = nullptr;
};

namespace detail {

// A public error as the call error E (the core library's refusals: the
// deadline, a tally sum). A call error other than the public error gives
// `static E ErrorTraits<E>::from_public(public_::error::Error)`.
template <class E>
E from_public(public_::error::Error error) {
  if constexpr (std::same_as<E, public_::error::Error>) {
    return error;
  } else {
    return ErrorTraits<E>::from_public(std::move(error));
  }
}

}  // namespace detail

// The outcome message of a call: empty when the work faulted.
template <class T, class E>
using Message = Outcome<T, E>;

// The call's work on the call thread: options, tallies, the operation.
// Consumes the controls, the operation and the tally; borrows the token.
template <class T, class E>
[[nodiscard]] std::expected<result::Completed<T>, E> work(
    const public_::options::CancelToken& internal, CallControls controls, Operation<T, E> operation,
    result::Observations observations, std::optional<public_::results::tally::Tally> tally) {
  using public_::options::CallOptions;
  using Outcome = std::expected<result::Completed<T>, E>;
  // The engine reads the caller's token itself through this check, before
  // the runner has seen the cancellation: one atomic load.
  std::optional<public_::options::CancelToken> caller = std::move(controls.token);
  CallOptions options;
  options.cancel = internal;
  options.interrupt_check = [caller]() { return caller && caller->is_cancelled(); };
  if (controls.has_deadline) {
    auto with_deadline = CallOptions::deadline_millis(std::move(options), controls.deadline_ms);
    if (!with_deadline) return std::unexpected(detail::from_public<E>(std::move(with_deadline.error())));
    options = std::move(*with_deadline);
  }
  std::optional<public_::results::tally::TallyStart> caller_start;
  if (tally) caller_start.emplace(tally->start());
  public_::results::tally::Tally own = public_::results::tally::Tally::make();
  public_::results::tally::TallyStart own_start = own.start();

  options.observer = [observations](const public_::results::observation::RecordObservation& event) {
    observations.push(event);
  };
  if (operation.batch) options.batch = operation.batch;
  if (operation.context) options.context = std::move(operation.context);
  Outcome outcome = operation.run(std::move(options));
  // The captured data go now; the last handle on an engine drops it here.
  operation.run = nullptr;

  if (caller_start) {
    std::optional<public_::results::call::Facts> facts =
        outcome ? std::optional(outcome->facts) : ErrorTraits<E>::facts(outcome.error());
    if (facts) {
      auto added = std::move(*caller_start).finish(*facts);
      if (!added) return std::unexpected(detail::from_public<E>(std::move(added.error())));
    }
  }
  if (!outcome) {
    auto accounted = std::move(own_start).finish(own.facts());
    if (!accounted) return std::unexpected(detail::from_public<E>(std::move(accounted.error())));
    return std::unexpected(ErrorTraits<E>::unaccounted(std::move(outcome.error()), own.facts()));
  }
  return outcome;
}

// What the runner hands the call thread.
template <class T, class E>
struct Captured {
  CallControls controls;
  Operation<T, E> operation;
  std::optional<public_::results::tally::Tally> tally;
  public_::options::CancelToken internal;
  std::shared_ptr<ReceiptState> receipt;
  result::Observations observations;
  ::velquorin::engine::fork_safe::Sender<Message<T, E>> sender;
  ThreadSeam seam;
};

// The thread body. Never lets anything escape: a fault in the work is the
// empty outcome ("panicked"); a fault while recording or sending drops the
// sending end (the runner reports a call that ended with no result) and,
// unless a record is stored already, stores "panicked", so that a waiter on
// the receipt is never left waiting for good.
//
// A forced unwind (a host thread ended by the interpreter) is no fault: it
// passes, and ends this thread as it should; only an Arrow release callback
// that takes the interpreter lock could bring one here.
template <class T, class E>
void run_inner(Captured<T, E> captured) {
  using ::velquorin::engine::workers::forced_unwind;
  Message<T, E> outcome;
  try {
    outcome = ::velquorin::engine::workers::with_engine_diagnostics([&]() -> Message<T, E> {
      try {
        return work<T, E>(captured.internal, std::move(captured.controls),
                          std::move(captured.operation), captured.observations,
                          std::move(captured.tally));
      } catch (...) {
        if (forced_unwind()) throw;
        // The fault's payload is dropped here, at the raised depth.
        return std::nullopt;
      }
    });
  } catch (...) {
    if (forced_unwind()) throw;
    outcome.reset();
  }

  std::shared_ptr<ReceiptState> receipt = std::move(captured.receipt);
  std::optional<result::Observations> observations(std::move(captured.observations));
  try {
    auto step = [&](int n) {
      if (captured.seam.at_step != nullptr) captured.seam.at_step(n);
    };
    step(2);
    Snapshot snapshot = observations->snapshot();
    step(3);
    Terminal record = terminal<T, E>(outcome, std::move(snapshot));
    receipt->finish(std::move(record));
    step(5);
    receipt.reset();
    observations.reset();
    step(6);
    // Refused when the runner stopped waiting: the outcome comes back and is
    // destroyed here, on this thread, with no lock of the call held.
    auto refused = captured.sender.send(std::move(outcome));
    (void)refused;
  } catch (...) {
    if (forced_unwind()) throw;
    if (receipt) receipt->finish(Terminal{});
  }
}

}  // namespace velquorin::py::worker
