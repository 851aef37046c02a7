// The receipt of one call or stream: the slot in which the thread doing the
// work stores the call's terminal record (how it really ended), read later
// from Python through `CompletionReceipt` (worker/completion.h). The
// record is stored once, before the outcome reaches the waiting Python
// thread, so a receipt whose caller received the outcome is always done.
//
// Python-free: any thread may finish a receipt, without the interpreter
// lock; waiters never hold the receipt lock while Python code runs.
//
// A stored record is read without the lock, so that a child of fork()
// reads the receipt of a call that finished before the fork even when a
// thread of the parent held the lock at that moment; an unfinished one can
// finish only in the process that made it (owner()).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <concepts>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/process.h"
#include "public/results/call.h"
#include "result/completed.h"
#include "result/events.h"
#include "result/observations.h"
#include "worker/error.h"

namespace velquorin::py::worker {

// How a call ended, as its receipt shows it. "panicked" records carry
// nothing else; "failed" ones always carry a failure.
struct Terminal {
  std::optional<public_::results::call::Facts> facts;
  // The call's question events in the order they were recorded: a view
  // shared with the call's details, never a copy of them.
  std::optional<result::Events> details;
  std::optional<Failure> failure;
  // "succeeded", "failed" or "panicked": static text.
  std::string_view outcome = "panicked";
};

// A call's outcome as its thread hands it over: the completed value, the
// call error, or nothing when the work faulted.
template <class T, class E>
using Outcome = std::optional<std::expected<result::Completed<T>, E>>;

// The question events a snapshot of the call's observations gives.
using Snapshot = std::expected<result::Events, result::EventsLost>;

// Held by reference count by the runner or stream, the working thread and
// every CompletionReceipt made from it.
class ReceiptState {
 public:
  static std::shared_ptr<ReceiptState> make() { return std::make_shared<ReceiptState>(); }

  // Stores `record` and wakes every waiter. The first record stays: a later
  // finish does nothing, so a fault after a success cannot turn the receipt
  // into "panicked".
  void finish(Terminal record);

  // Whether a record is stored. Takes no lock.
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }

  // A copy of the stored record, or none yet. Takes no lock.
  std::optional<Terminal> record() const;

  // Sleeps until a record is stored or `slice` has passed; a finish wakes it
  // at once. Gives a copy of the record when there is one.
  std::optional<Terminal> wait_for(std::chrono::nanoseconds slice) const;

  // The process that made the state, the only one in which a record can
  // still be stored: the working thread is not in a forked child.
  ::velquorin::engine::process::Id owner() const noexcept { return owner_; }

  // Test hook: the receipt's lock, for a test that forks while another
  // thread holds it.
  std::mutex& lock_for_test() const noexcept { return mutex_; }

 private:
  const ::velquorin::engine::process::Id owner_ = ::velquorin::engine::process::current();
  mutable std::mutex mutex_;
  mutable std::condition_variable stored_;
  // Written once, under mutex_, before done_ is set; never changed after,
  // so it is read without the lock once done_ is seen set.
  std::optional<Terminal> record_;
  std::atomic<bool> done_{false};
};

namespace detail {

// Question events an error carries itself (only the frame failure's
// accounted form has any); none for every error without such an operation.
template <class E>
std::optional<result::Events> own_events(const E& error) {
  if constexpr (requires { ErrorTraits<E>::events(error); }) {
    return ErrorTraits<E>::events(error);
  } else {
    return std::nullopt;
  }
}

}  // namespace detail

// The terminal record of `outcome` (read, not consumed) with the events of
// `snapshot`:
// - nothing (the work faulted): "panicked";
// - a call error: its facts; its own events, else the snapshot's, but only
//   when it carries facts; its failure; "failed";
// - a completed value: when the snapshot lost an event, "failed" with the
//   facts and the defect failure "a question event could not be written";
//   otherwise "succeeded" with the facts and the value's own details when
//   it has any, else the snapshot's.
template <class T, class E>
Terminal terminal(const Outcome<T, E>& outcome, Snapshot snapshot) {
  Terminal record;
  if (!outcome) return record;
  if (!*outcome) {
    const E& error = outcome->error();
    record.facts = ErrorTraits<E>::facts(error);
    if (ErrorTraits<E>::facts(error)) {
      if (auto own = detail::own_events(error)) {
        record.details = std::move(*own);
      } else if (snapshot) {
        record.details = std::move(*snapshot);
      }
    }
    record.failure = ErrorTraits<E>::failure(error);
    record.outcome = "failed";
    return record;
  }
  const result::Completed<T>& completed = **outcome;
  record.facts = completed.facts;
  if (!snapshot) {
    record.failure = Failure{std::string(snapshot.error().message()), "defect", false};
    record.outcome = "failed";
    return record;
  }
  record.details = completed.details.empty() ? std::move(*snapshot) : completed.details;
  record.outcome = "succeeded";
  return record;
}

namespace stream_receipt {

// Finishes a stream's receipt: its facts when given, never details, its
// failure when given; "panicked" when `panicked` (then neither facts nor
// failure are given), else "succeeded" without a failure and "failed" with
// one.
void finish_stream_receipt(ReceiptState& state, const public_::results::call::Facts* facts,
                           std::optional<Failure> failure, bool panicked);

}  // namespace stream_receipt

}  // namespace velquorin::py::worker
