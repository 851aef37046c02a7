// Gate closes and waits, pacing slots and the rate reader.
#include "engine/backoff.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/ascii.h"

namespace velquorin::engine::backoff {

namespace {

using std::chrono::milliseconds;

// Absent instants are "without end": later than every present one.
bool later(const std::optional<clock::Instant>& a, const std::optional<clock::Instant>& b) {
  // An absent a is later only than a present b. Two absent instants are equal, so neither is
  // later.
  if (!a) return b.has_value();
  if (!b) return false;
  return *a > *b;
}

// A record `fresh` replaces `kept` when it is later, or as late with a
// status at least as high.
bool replaces(const RetryAfter& fresh, const RetryAfter& kept) {
  if (later(fresh.until, kept.until)) return true;
  if (later(kept.until, fresh.until)) return false;
  // On equal instants an equal status also replaces, which leaves the record's values unchanged.
  return fresh.status >= kept.status;
}

}  // namespace

void Gates::close(std::string_view url, clock::Duration wait,
                  std::optional<std::uint16_t> status) {
  {
    std::lock_guard lock(gates_mutex_);
    // A sum that overflows gives no instant, which later treats as without end. A wait of
    // Duration::max() therefore closes the gate without end.
    const std::optional<clock::Instant> until = clock::checked_add(clock_->now(), wait);
    auto it = gates_.find(url);
    if (it == gates_.end()) {
      // A new gate starts with no record. The record is set just below only when a status was
      // given.
      it = gates_.emplace(std::string(url), Gate{until, std::nullopt}).first;
    } else if (later(until, it->second.closed_until)) {
      it->second.closed_until = until;
    }
    // The record is updated apart from closed_until, so a close without a status never touches it.
    if (status) {
      const RetryAfter fresh{until, *status};
      auto& kept = it->second.retry_after;
      if (!kept || replaces(fresh, *kept)) kept = fresh;
    }
  }
  // Runs after the lock is released. Waiters must look again because a new record beyond their cap
  // has to fail them at once.
  closed_.notify_all();
}

std::expected<void, error::Error> Gates::wait(std::string_view url, clock::Instant gate_deadline,
                                              clock::Duration cap, const StopToken& stop) {
  while (true) {
    // Asked before locking: the host check may wait for the host's lock,
    // whose holder may itself be waiting at a gate.
    auto remaining = stop.stop_or_remaining();
    if (!remaining) return std::unexpected(std::move(remaining.error()));
    std::unique_lock lock(gates_mutex_);
    const clock::Instant now = clock_->now();
    const auto it = gates_.find(url);
    // A URL that was never closed has no entry and passes.
    if (it == gates_.end()) return {};
    const Gate& gate = it->second;
    if (gate.closed_until && *gate.closed_until <= now) return {};
    const bool deadline_passed = gate_deadline <= now;
    // Without a record, a passed gate_deadline lets the request send through a closed gate.
    if (!gate.retry_after) {
      if (deadline_passed) return {};
    } else {
      const RetryAfter& record = *gate.retry_after;
      // If now + cap overflows, reach is empty, later(record.until, reach) is false, and no record
      // can fail the wait. Example: a record 600 s ahead with a 30 s cap lies beyond reach, so the
      // wait fails with the record's status.
      const std::optional<clock::Instant> reach = clock::checked_add(now, cap);
      // The backend asked for a longer pause than this request may wait.
      if (reach && later(record.until, reach)) {
        return std::unexpected(error::Status{record.status});
      }
      // A record without end never passes here. It can only be waited on when reach overflowed.
      if (deadline_passed && record.until && *record.until <= now) return {};
    }
    // Shortens the sleep so the waiter wakes when the gate opens or the record's instant arrives.
    // slice_within then bounds the sleep by the token's remaining time.
    clock::Duration slice = sleeps_.next();
    if (gate.closed_until) slice = std::min(slice, clock::until(now, *gate.closed_until));
    if (gate.retry_after && gate.retry_after->until && *gate.retry_after->until > now) {
      slice = std::min(slice, clock::until(now, *gate.retry_after->until));
    }
    closed_.wait_for(lock, slice_within(*remaining, slice));
  }
}

// Makes the same decision as wait's checks, once and without sleeping or failing on the cap.
bool Gates::closed_again(std::string_view url, clock::Instant gate_deadline) {
  std::lock_guard lock(gates_mutex_);
  const clock::Instant now = clock_->now();
  const auto it = gates_.find(url);
  if (it == gates_.end()) return false;
  const Gate& gate = it->second;
  if (gate.closed_until && *gate.closed_until <= now) return false;
  if (gate_deadline > now) return true;
  // A record without end counts as still ahead.
  return gate.retry_after && (!gate.retry_after->until || *gate.retry_after->until > now);
}

std::expected<void, error::Error> Gates::pace(std::string_view url, clock::Duration interval,
                                              const StopToken& stop) {
  auto remaining = stop.stop_or_remaining();
  if (!remaining) return std::unexpected(std::move(remaining.error()));
  const clock::Instant now = clock_->now();
  clock::Instant start = now;
  {
    std::lock_guard lock(pacing_mutex_);
    auto it = pacing_.find(url);
    // A slot in the past is not waited for: the request starts now.
    if (it != pacing_.end() && it->second > now) start = it->second;
    // An engaged inner optional means the token has a deadline. Checking it here refuses the
    // request before the slot moves.
    if (*remaining && clock::until(now, start) > **remaining) {
      return std::unexpected(error::Deadline{stop.time_budget()});
    }
    // Saturates at the largest instant instead of overflowing.
    const clock::Instant next = clock::checked_add(start, interval).value_or(clock::Instant::max());
    if (it == pacing_.end()) {
      pacing_.emplace(std::string(url), next);
    } else {
      it->second = next;
    }
  }
  // Waits outside the pacing mutex. A stop during the wait leaves the slot already moved, so it
  // stays taken.
  return stop.wait(clock::until(now, start));
}

std::optional<Gate> Gates::gate(std::string_view url) const {
  std::lock_guard lock(gates_mutex_);
  const auto it = gates_.find(url);
  if (it == gates_.end()) return std::nullopt;
  return it->second;
}

std::string_view message(RateError::Kind kind) noexcept {
  switch (kind) {
    case RateError::Kind::NotARate:
      return "VELQUORIN_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000";
  }
  std::unreachable();
}

std::string RateError::message() const { return std::string(backoff::message(value)); }

// GCC 12 takes the empty optional's unset payload, copied into the
// expected, for a read of uninitialized memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::expected<std::optional<std::uint32_t>, RateError> per_minute(
    std::optional<std::string_view> value) noexcept {
  if (!value) return std::optional<std::uint32_t>{};
  const std::optional<std::uint64_t> n = core::ascii::parse_u64(*value);
  // parse_u64 refuses anything but ASCII digits, and the range check refuses 0 and everything
  // above 60000.
  if (!n || *n < 1 || *n > 60000) return std::unexpected(RateError{RateError::Kind::NotARate});
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}
#pragma GCC diagnostic pop

clock::Duration pacing_interval(std::uint32_t per_minute) noexcept {
  // max keeps a zero rate from dividing by zero. Example: 7 per minute gives 60 s / 7, which is
  // 8.571428571 s truncated to the nanosecond.
  return clock::Duration(std::chrono::seconds(60)) / std::max<std::uint32_t>(per_minute, 1);
}

}  // namespace velquorin::engine::backoff
