// Receipt states: storing and reading a call's terminal record.
#include "worker/receipt.h"

namespace velquorin::py::worker {

// Checking done_ and writing record_ under one lock lets only the first of several finishers store
// a record. notify_all runs after the lock is released, so woken waiters do not at once block on
// it.
void ReceiptState::finish(Terminal record) {
  {
    std::lock_guard lock(mutex_);
    // A relaxed load is enough here, because done_ is only ever written under mutex_, which this
    // thread holds.
    if (done_.load(std::memory_order_relaxed)) return;
    record_ = std::move(record);
    done_.store(true, std::memory_order_release);
  }
  stored_.notify_all();
}

std::optional<Terminal> ReceiptState::record() const {
  // The acquire load in done() pairs with the release store in finish(), so record_ is fully
  // written once done is seen. No lock is needed.
  if (!done()) return std::nullopt;
  return record_;
}

std::optional<Terminal> ReceiptState::wait_for(std::chrono::nanoseconds slice) const {
  {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a finish that came before the wait began. The lock
    // is dropped before record() copies the record.
    stored_.wait_for(lock, slice, [&] { return done_.load(std::memory_order_relaxed); });
  }
  return record();
}

namespace stream_receipt {

void finish_stream_receipt(ReceiptState& state, const public_::results::call::Facts* facts,
                           std::optional<Failure> failure, bool panicked) {
  Terminal record;
  if (facts != nullptr) record.facts = *facts;
  // panicked takes precedence over a failure; a failure makes the outcome failed, and anything
  // else is succeeded.
  record.outcome = panicked ? "panicked" : failure ? "failed" : "succeeded";
  record.failure = std::move(failure);
  state.finish(std::move(record));
}

}  // namespace stream_receipt

}  // namespace velquorin::py::worker
