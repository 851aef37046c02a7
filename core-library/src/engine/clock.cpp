// The real clock and the overflow-checked arithmetic on instants.
#include "engine/clock.h"

#include <limits>
#include <thread>

namespace velquorin::engine::clock {

namespace {

class Steady final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  // A zero or negative duration returns without sleeping.
  void sleep_for(Duration d) const override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

const Clock& steady() noexcept {
  // A function-local static is built once, on the first call, and lives until the process ends.
  static const Steady clock;
  return clock;
}

std::optional<Instant> checked_add(Instant at, Duration d) noexcept {
  const auto base = at.time_since_epoch().count();
  long long sum = 0;
  // Adds the raw tick counts; when the sum overflows there is no instant, which the caller reads
  // as a time without end.
  if (__builtin_add_overflow(base, d.count(), &sum)) return std::nullopt;
  return Instant(Instant::duration(sum));
}

Duration until(Instant earlier, Instant later) noexcept {
  // An equal or earlier `later` gives zero; a difference too large for the tick type saturates at
  // Duration::max().
  if (later <= earlier) return Duration::zero();
  long long diff = 0;
  if (__builtin_sub_overflow(later.time_since_epoch().count(),
                             earlier.time_since_epoch().count(), &diff)) {
    return Duration::max();
  }
  return Duration(diff);
}

Duration saturating_add(Duration a, Duration b) noexcept {
  long long sum = 0;
  // The sum saturates at Duration::max() rather than wrapping.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) return Duration::max();
  return Duration(sum);
}

}  // namespace velquorin::engine::clock
