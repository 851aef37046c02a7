// The stop tests and the sliced wait of a call's stop handle.
#include "engine/cancel.h"

#include <algorithm>

#include "engine/workers.h"

namespace velquorin::engine {

// Each flag and counter is its own shared cell, so every copy of this handle reads and writes the
// same ones. Time comes from the process's steady clock.
Cancel::Cancel()
    : stop_(std::make_shared<std::atomic<bool>>(false)),
      in_flight_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      sent_(std::make_shared<std::atomic<bool>>(false)),
      attempts_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      clock_(&clock::steady()) {}

Cancel Cancel::with_check(const std::function<bool()>& check) const {
  Cancel copy = *this;
  copy.check_ = &check;
  // The check runs only on this thread; stop_or_remaining skips it on every other thread.
  copy.check_thread_ = std::this_thread::get_id();
  // The copy keeps the shared stop flag, sent flag and attempt counter, but gets a fresh in-flight
  // count of zero.
  copy.in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  return copy;
}

void Cancel::set_deadline_in(clock::Duration length) {
  // A negative length is clamped to zero. The budget splits into whole seconds and a nanosecond
  // rest, so 2.5 s becomes {2, 500000000}.
  const clock::Duration whole = std::max(length, clock::Duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(whole);
  budget_ = error::Budget{static_cast<std::uint64_t>(seconds.count()),
                          static_cast<std::uint32_t>((whole - seconds).count())};
  // When now plus the length passes the clock's range, deadline_ is empty, and deadline_test then
  // treats the call as having no deadline.
  deadline_ = clock::checked_add(clock_->now(), whole);
}

bool Cancel::flags_set() const noexcept {
  // With a parent, either flag stops the call; the parent is only read.
  if (parent_ && parent_->load()) return true;
  return stop_->load();
}

std::expected<Cancel::Remaining, error::Error> Cancel::deadline_test() const {
  if (!deadline_) return Remaining{};
  const clock::Duration left = clock::until(clock_->now(), *deadline_);
  if (left > clock::Duration::zero()) return Remaining{left};
  // At or past the deadline the error carries the whole budget, not the time left, so its message
  // names the length that was set.
  return std::unexpected(error::Deadline{budget_});
}

// Checks the flags first, then the host check on its own thread, then the deadline. An interrupt
// calls stop() so that other copies and threads see it through the shared flag without running the
// check.
std::expected<Cancel::Remaining, error::Error> Cancel::stop_or_remaining() const {
  if (flags_set()) return std::unexpected(error::Cancelled{});
  if (check_ != nullptr && std::this_thread::get_id() == check_thread_) {
    // The host runs at depth 0 so that a fault there is reported normally.
    const bool interrupted = workers::with_host_diagnostics([&] { return (*check_)(); });
    if (interrupted) {
      stop();
      return std::unexpected(error::Cancelled{});
    }
  }
  return deadline_test();
}

std::expected<void, error::Error> Cancel::stop_between_sends() const {
  // While this handle has requests in flight, the host check is skipped and only the flags and the
  // deadline are tested.
  if (in_flight_->load() > 0) {
    if (flags_set()) return std::unexpected(error::Cancelled{});
    auto left = deadline_test();
    if (!left) return std::unexpected(std::move(left.error()));
    return {};
  }
  auto left = stop_or_remaining();
  if (!left) return std::unexpected(std::move(left.error()));
  return {};
}

std::expected<Cancel::Remaining, error::Error> Cancel::remaining_without_check() const {
  if (flags_set()) return std::unexpected(error::Cancelled{});
  return deadline_test();
}

std::expected<void, error::Error> Cancel::wait(clock::Duration d) const {
  const clock::Instant start = clock_->now();
  // Tests once before the first sleep, so a call that has already stopped returns at once; with a
  // d of zero, a call that is still live gets success after this one test.
  auto last = stop_or_remaining();
  if (!last) return std::unexpected(std::move(last.error()));
  while (true) {
    const clock::Duration elapsed = clock::until(start, clock_->now());
    if (elapsed >= d) return {};
    // Each sleep is at most kWaitSlice and what is left of d, passed to slice_within with the last
    // remaining time, so a stop is seen within about one slice.
    clock_->sleep_for(slice_within(*last, std::min(d - elapsed, kWaitSlice)));
    last = stop_or_remaining();
    if (!last) return std::unexpected(std::move(last.error()));
  }
}

// Without call facts, this forward and the two below do nothing.
void Cancel::answered_by(std::string_view model) const {
  if (facts_) facts_->answered_by(model);
}

void Cancel::cache_answer() const {
  if (facts_) facts_->cache_answer();
}

void Cancel::finished_records(std::uint64_t count) const {
  if (facts_) facts_->finished_records(count);
}

}  // namespace velquorin::engine
