// The stop half of a call's stop handle: what every engine wait asks, before
// and between its slices, whether the call must stop. The call's own flag,
// the caller's cancel token, the host's interrupt check and the deadline are
// tested in that order of precedence; the count of the call's requests in
// flight tells the scheduler when the host check may run between sends.
//
// The host check calls into the host (the Python interpreter, which takes
// its global lock to look for a pending interrupt). It therefore runs only on
// the thread that installed it, and no engine code may hold one of its own
// mutexes while it asks a token: check, lock, try, wait one slice, unlock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "engine/clock.h"
#include "engine/error.h"

namespace velquorin::engine {

// The longest sleep of any engine wait between two stop tests.
inline constexpr clock::Duration kWaitSlice = std::chrono::milliseconds(50);

// Move-only; clone() makes a copy that shares the flags and the in-flight
// count but never carries the host check. Every test is lock-free and may be
// called from any thread; the setters are for whoever builds the token,
// before it is shared.
class StopToken {
 public:
  // Go on, with the time left before the deadline (none without one).
  using Remaining = std::optional<clock::Duration>;

  // A token that never stops: fresh flag and in-flight count, nothing else.
  StopToken();
  StopToken(StopToken&&) noexcept = default;
  StopToken& operator=(StopToken&&) noexcept = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // A copy for another holder (a worker, a request, a scheduler thread):
  // it shares the own flag, the parent flag and the in-flight count and
  // copies the deadline, but has no host check, so that it never calls into
  // the host whichever thread uses it.
  StopToken clone() const;

  // A clone that carries `check`, to be run only on the calling thread, with
  // an in-flight count of its own starting at 0. The token holds the check
  // in a shared owner and takes it along when moved; it may be destroyed
  // on another thread, so it must not own host objects that need the
  // host's lock to release. An empty `check` installs none. `drain`, when
  // given, is the part of the host's work that never stops the call (such
  // as handing queued events to the caller): it runs on the same thread
  // only, as drain() asks.
  StopToken with_check(std::function<bool()> check, std::function<void()> drain = {}) const;

  // The full stop test: the cancelled error when the own or parent flag is
  // set or the host check (on its thread) reports an interrupt, which also
  // sets the own flag; else the deadline error when no time is left; else
  // the time left.
  [[nodiscard]] std::expected<Remaining, error::Error> stop_or_remaining() const;
  // The scheduler's test between sends: while this token's requests are in
  // flight the host check is not run, but the host's drain is.
  [[nodiscard]] std::expected<void, error::Error> stop_between_sends() const;
  // Runs the host's drain when this thread installed it; nothing otherwise.
  // For a loop that must keep the host's queues moving while it does not
  // test the stop (requests still in flight after the call failed).
  void drain() const;
  // As stop_or_remaining without the host check.
  [[nodiscard]] std::expected<Remaining, error::Error> remaining_without_check() const;
  // Sleeps up to `d` in slices of at most 50 ms, never past the deadline,
  // testing the stop state before and after every slice. Takes no lock.
  [[nodiscard]] std::expected<void, error::Error> wait(clock::Duration d) const;
  // As wait, testing without the host check: for a thread that holds
  // something others wait for (a database transaction), where the host
  // must not be called.
  [[nodiscard]] std::expected<void, error::Error> wait_without_check(clock::Duration d) const;

  // Sets the own stop flag, for every clone; it is never cleared.
  void stop() const noexcept { stop_->store(true); }

  // Requests of the call in flight, raised and lowered by the request
  // poster around each attempt; shared by clones, fresh in with_check.
  std::atomic<std::uint64_t>& in_flight() const noexcept { return *in_flight_; }

  // Building the token.
  // The caller's cancel token; only ever read.
  void set_parent(std::shared_ptr<const std::atomic<bool>> parent) { parent_ = std::move(parent); }
  // The deadline at `at`, worded with the caller's `budget`.
  void set_deadline(clock::Instant at, error::Budget budget) {
    deadline_ = at;
    budget_ = budget;
  }
  // A deadline `length` from now on this token's clock; a length past the
  // clock's range means no deadline.
  void set_deadline_in(clock::Duration length);
  // The clock that tests and waits use; steady() unless replaced. It must
  // outlive the token and its clones.
  void set_clock(const clock::Clock& c) noexcept { clock_ = &c; }

  std::optional<clock::Instant> deadline() const noexcept { return deadline_; }
  const error::Budget& time_budget() const noexcept { return budget_; }
  const clock::Clock& clock() const noexcept { return *clock_; }

 private:
  struct HostCheck;

  bool flags_set() const noexcept;
  [[nodiscard]] std::expected<void, error::Error> sliced_wait(clock::Duration d,
                                                              bool host_check) const;
  [[nodiscard]] std::expected<Remaining, error::Error> deadline_test() const;
  // True when the check is present, runs on this thread and reports an
  // interrupt.
  bool interrupted() const;

  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<const std::atomic<bool>> parent_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
  error::Budget budget_;
  std::optional<clock::Instant> deadline_;
  std::shared_ptr<const HostCheck> check_;
  const clock::Clock* clock_;
};

// The next sleep of a sliced wait: `longest` (kWaitSlice or less), cut to the
// time left before the call's deadline (`remaining`, from the last stop test)
// so that no wait sleeps past it.
inline clock::Duration slice_within(const StopToken::Remaining& remaining,
                                    clock::Duration longest = kWaitSlice) noexcept {
  return remaining && *remaining < longest ? *remaining : longest;
}

// The sleeps of the waiters on one condition variable, a test seam: a test
// awaits a sleep before it asserts that a waiter still waits (a sleeping
// waiter has tried and failed under the lock), and may stretch the slice so
// that a missing wake-up leaves the waiter stuck instead of hiding behind the
// 50 ms poll. Production code never stretches it.
class Sleeps {
 public:
  // Called by a waiter under its lock just before it sleeps: counts the
  // sleep and gives the longest slice it may sleep.
  clock::Duration next() noexcept {
    count_.fetch_add(1, std::memory_order_acq_rel);
    return clock::Duration(longest_.load(std::memory_order_relaxed));
  }
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }
  void stretch(clock::Duration longest) noexcept {
    longest_.store(longest.count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<clock::Duration::rep> longest_{kWaitSlice.count()};
};

}  // namespace velquorin::engine
