// The time source of the engine's waits. Every wait reads the time and
// sleeps through a Clock so that tests can script time instead of sleeping;
// production code uses steady().
#pragma once

#include <chrono>
#include <optional>

namespace velquorin::engine::clock {

using Instant = std::chrono::steady_clock::time_point;
// Non-negative wherever the engine uses it; waits too long to represent
// saturate at Duration::max() rather than wrapping.
using Duration = std::chrono::nanoseconds;

// A monotonic clock and a way to sleep on it. Implementations are shared by
// every thread that uses them and must be thread-safe.
class Clock {
 public:
  virtual Instant now() const noexcept = 0;
  // Sleeps about `d` (nothing for zero or less).
  virtual void sleep_for(Duration d) const = 0;

 protected:
  ~Clock() = default;
};

// The process's monotonic clock with real sleeps; lives for the process.
const Clock& steady() noexcept;

// `at + d`, or nothing when the sum passes the clock's range (an instant
// "without end").
std::optional<Instant> checked_add(Instant at, Duration d) noexcept;

// `later - earlier`, or zero when `later` is not after `earlier`.
Duration until(Instant earlier, Instant later) noexcept;

// `a + b`, saturating at Duration::max() (both non-negative).
Duration saturating_add(Duration a, Duration b) noexcept;

}  // namespace velquorin::engine::clock
