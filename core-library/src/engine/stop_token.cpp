// The stop tests and the sliced wait of a call's stop token.
#include "engine/stop_token.h"

#include <algorithm>
#include <utility>

#include "engine/workers.h"

namespace velquorin::engine {

namespace {

// Each thread's own number, drawn once when the thread first asks. Thread
// ids and thread-local addresses are reused once a thread has ended; these
// numbers never are, so a check cannot pass to a later thread that happens
// to get its installer's id.
std::atomic<std::uint64_t> next_thread_number{1};

std::uint64_t this_thread_number() noexcept {
  thread_local const std::uint64_t number =
      next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace

struct StopToken::HostCheck {
  std::function<bool()> ask;
  std::function<void()> drain;
  // The installing thread's number.
  std::uint64_t thread;
};

StopToken::StopToken()
    : stop_(std::make_shared<std::atomic<bool>>(false)),
      in_flight_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      clock_(&clock::steady()) {}

StopToken StopToken::clone() const {
  StopToken copy;
  copy.stop_ = stop_;
  copy.parent_ = parent_;
  copy.in_flight_ = in_flight_;
  copy.budget_ = budget_;
  copy.deadline_ = deadline_;
  copy.clock_ = clock_;
  return copy;
}

StopToken StopToken::with_check(std::function<bool()> check, std::function<void()> drain) const {
  StopToken copy = clone();
  copy.in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (check || drain) {
    copy.check_ = std::make_shared<const HostCheck>(
        HostCheck{std::move(check), std::move(drain), this_thread_number()});
  }
  return copy;
}

void StopToken::set_deadline_in(clock::Duration length) {
  const clock::Duration whole = std::max(length, clock::Duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(whole);
  budget_ = error::Budget{static_cast<std::uint64_t>(seconds.count()),
                          static_cast<std::uint32_t>((whole - seconds).count())};
  deadline_ = clock::checked_add(clock_->now(), whole);
}

bool StopToken::flags_set() const noexcept {
  // With a parent, either flag stops the call; the parent is only read.
  if (parent_ && parent_->load()) return true;
  return stop_->load();
}

std::expected<StopToken::Remaining, error::Error> StopToken::deadline_test() const {
  if (!deadline_) return Remaining{};
  const clock::Duration left = clock::until(clock_->now(), *deadline_);
  if (left > clock::Duration::zero()) return Remaining{left};
  return std::unexpected(error::Deadline{budget_});
}

bool StopToken::interrupted() const {
  if (!check_ || !check_->ask || check_->thread != this_thread_number()) return false;
  // The host runs at depth 0 so that a fault there is reported normally.
  return workers::with_host_diagnostics([&] { return check_->ask(); });
}

std::expected<StopToken::Remaining, error::Error> StopToken::stop_or_remaining() const {
  if (flags_set()) return std::unexpected(error::Cancelled{});
  if (interrupted()) {
    stop();
    return std::unexpected(error::Cancelled{});
  }
  return deadline_test();
}

void StopToken::drain() const {
  if (!check_ || !check_->drain || check_->thread != this_thread_number()) return;
  workers::with_host_diagnostics([&] { check_->drain(); });
}

std::expected<void, error::Error> StopToken::stop_between_sends() const {
  const bool sending = in_flight_->load() > 0;
  if (sending) drain();
  auto left = sending ? remaining_without_check() : stop_or_remaining();
  if (!left) return std::unexpected(std::move(left.error()));
  return {};
}

std::expected<StopToken::Remaining, error::Error> StopToken::remaining_without_check() const {
  if (flags_set()) return std::unexpected(error::Cancelled{});
  return deadline_test();
}

std::expected<void, error::Error> StopToken::wait(clock::Duration d) const {
  return sliced_wait(d, true);
}

std::expected<void, error::Error> StopToken::wait_without_check(clock::Duration d) const {
  return sliced_wait(d, false);
}

std::expected<void, error::Error> StopToken::sliced_wait(clock::Duration d, bool host_check) const {
  const auto test = [&] { return host_check ? stop_or_remaining() : remaining_without_check(); };
  const clock::Instant start = clock_->now();
  auto last = test();
  if (!last) return std::unexpected(std::move(last.error()));
  while (true) {
    const clock::Duration elapsed = clock::until(start, clock_->now());
    if (elapsed >= d) return {};
    clock_->sleep_for(slice_within(*last, std::min(d - elapsed, kWaitSlice)));
    last = test();
    if (!last) return std::unexpected(std::move(last.error()));
  }
}

}  // namespace velquorin::engine
