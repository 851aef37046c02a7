// The stop handle of one call. Every thread working for the call holds a
// copy and asks it, before and between blocking steps, whether to stop: the
// call's own flag, the caller's cancel token, the host's interrupt check and
// the deadline, in that order of precedence. It also carries what the
// request path needs per call: the send budgets, the in-flight count, the
// sent flag, the attempt counter, the call's facts and the attempt observer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/budget.h"
#include "engine/call_facts.h"
#include "engine/clock.h"
#include "engine/error.h"
#include "engine/send_budget.h"

namespace velquorin::core::result::attempt {
struct AttemptObservation;
}

namespace velquorin::engine {

// The engine's process-wide send budget, as the job sender installs it.
struct ProcessBudget {
  std::optional<std::uint64_t> total_requests;
  // The estimated-input admission: when on, the process's estimated input
  // tokens may reach `estimated_limit` but not pass it.
  bool estimated_admission = false;
  std::uint64_t estimated_limit = 0;
  std::shared_ptr<budget::BudgetCell> count;
};

// A further request budget of the call, with its own count.
struct SecondBudget {
  std::shared_ptr<budget::BudgetCell> count;
  std::optional<std::uint64_t> requests;
};

using AttemptObserver =
    std::function<void(const core::result::attempt::AttemptObservation&)>;

// Copies share the flags, counters, facts, observer and budget cells; limits,
// the deadline and the check are plain values. All tests and counters are
// lock-free and safe from any thread; the setters are for whoever builds the
// handle, before it is shared.
class Cancel {
 public:
  // Go on, with the time left before the deadline (none without one).
  using Remaining = std::optional<clock::Duration>;

  // A handle that never stops: fresh flag and counters, nothing else.
  Cancel();

  Cancel clone() const { return *this; }

  // A clone that runs `check` (the host's interrupt check) on the calling
  // thread only, with its own in-flight count starting at 0. `check` is
  // borrowed: it must outlive the returned handle and its copies.
  Cancel with_check(const std::function<bool()>& check) const;

  // The full stop test: the cancelled error when the own or parent flag is
  // set or the host check (on its thread) reports an interrupt; else the
  // deadline error when no time is left; else the time left.
  std::expected<Remaining, error::Error> stop_or_remaining() const;
  // The scheduler's test between sends: while this handle's requests are in
  // flight the host check is not run.
  std::expected<void, error::Error> stop_between_sends() const;
  // As stop_or_remaining without the host check, on any thread.
  std::expected<Remaining, error::Error> remaining_without_check() const;
  // Sleeps up to `d` in slices of at most 50 ms, never past the deadline,
  // testing the stop state before and after every slice.
  std::expected<void, error::Error> wait(clock::Duration d) const;

  // Reserves one send of a `body_bytes` body on every budget that applies;
  // `retry_status` is the status of the failure being retried, if any.
  // Nothing is counted when it fails, and an uncommitted result gives back
  // what it took when dropped.
  std::expected<send_budget::SendReservations, error::Error> reserve_send(
      std::optional<std::uint16_t> retry_status, std::uint64_t body_bytes) const;
  // Whether a request limit of 0 applies (the second budget's, or the
  // smaller of the extra and the process limits), so that any send fails.
  bool zero_request_limit() const noexcept;

  // Sets the own stop flag, for every copy; it is never cleared.
  void stop() const noexcept { stop_->store(true); }

  // Forwarded to the call's facts; nothing without facts.
  void answered_by(std::string_view model) const;
  void cache_answer() const;
  void finished_records(std::uint64_t count) const;

  // The request path's per-call counters.
  std::atomic<std::uint64_t>& in_flight() const noexcept { return *in_flight_; }
  void mark_sent() const noexcept { sent_->store(true); }
  bool sent_in_call() const noexcept { return sent_->load(); }
  // The next call-wide attempt ordinal, counted from 1.
  std::uint64_t next_attempt() const noexcept { return attempts_->fetch_add(1) + 1; }

  // Building the handle.
  void set_parent(std::shared_ptr<const std::atomic<bool>> parent) { parent_ = std::move(parent); }
  // The deadline at `at`, worded with the caller's `budget`.
  void set_deadline(clock::Instant at, error::Budget budget) {
    deadline_ = at;
    budget_ = budget;
  }
  // A deadline `length` from now on this handle's clock; a length past the
  // clock's range means no deadline.
  void set_deadline_in(clock::Duration length);
  void set_call_facts(call_facts::CallFacts facts) { facts_ = std::move(facts); }
  void set_extra_request_limit(std::optional<std::uint64_t> limit) { extra_limit_ = limit; }
  void set_process_budget(std::optional<ProcessBudget> b) { process_budget_ = std::move(b); }
  void set_second_budget(std::optional<SecondBudget> b) { second_budget_ = std::move(b); }
  void set_observer(std::shared_ptr<const AttemptObserver> observer) {
    observer_ = std::move(observer);
  }
  void set_request_digest(std::shared_ptr<const std::string> digest) {
    digest_ = std::move(digest);
  }
  // The clock that tests and waits use; steady() unless replaced. It must
  // outlive the handle and its copies.
  void set_clock(const clock::Clock& c) noexcept { clock_ = &c; }

  const std::optional<call_facts::CallFacts>& call_facts() const noexcept { return facts_; }
  const std::shared_ptr<const AttemptObserver>& observer() const noexcept { return observer_; }
  const std::shared_ptr<const std::string>& request_digest() const noexcept { return digest_; }
  const std::optional<ProcessBudget>& process_budget() const noexcept { return process_budget_; }
  std::optional<clock::Instant> deadline() const noexcept { return deadline_; }
  const error::Budget& time_budget() const noexcept { return budget_; }
  const clock::Clock& clock() const noexcept { return *clock_; }

 private:
  bool flags_set() const noexcept;
  std::expected<Remaining, error::Error> deadline_test() const;

  std::optional<std::uint64_t> extra_limit_;
  std::optional<ProcessBudget> process_budget_;
  std::optional<SecondBudget> second_budget_;
  error::Budget budget_;
  std::optional<clock::Instant> deadline_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<const std::atomic<bool>> parent_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
  std::shared_ptr<std::atomic<bool>> sent_;
  std::shared_ptr<std::atomic<std::uint64_t>> attempts_;
  const std::function<bool()>* check_ = nullptr;
  std::thread::id check_thread_;
  std::optional<call_facts::CallFacts> facts_;
  std::shared_ptr<const AttemptObserver> observer_;
  std::shared_ptr<const std::string> digest_;
  const clock::Clock* clock_;
};

// The longest sleep of any engine wait between two stop tests.
inline constexpr clock::Duration kWaitSlice = std::chrono::milliseconds(50);

// The next sleep of a sliced wait: `longest` (kWaitSlice or less), cut to the
// time left before the call's deadline (`remaining`, from the last stop test)
// so that no wait sleeps past it.
inline clock::Duration slice_within(const Cancel::Remaining& remaining,
                                    clock::Duration longest = kWaitSlice) noexcept {
  return remaining && *remaining < longest ? *remaining : longest;
}

}  // namespace velquorin::engine
