// How long to wait before a request is tried again: the wait a backend asks
// for in its retry headers, else a jittered doubling back-off.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/clock.h"

namespace velquorin::engine::http::retry {

// The wait named by a response's "retry-after-ms" value, else by its
// "retry-after" value (whole seconds); each is read only when, trimmed, it
// is ASCII digits after at most one "+" and fits in 64 bits, and 0 is read
// as 1 s. An HTTP date or any other text names no wait. Waits too long for
// a Duration saturate at Duration::max().
std::optional<clock::Duration> honored(std::optional<std::string_view> retry_after_ms,
                                       std::optional<std::string_view> retry_after) noexcept;

// A uniformly distributed 64-bit number from a per-thread generator seeded
// from the system's random source (re-seeded in a forked child).
std::uint64_t draw() noexcept;

// The wait before a retry: the honored wait unchanged when there is one;
// otherwise, with d the smaller of `base` and the smaller of `timeout` and
// 60 s, a wait from d/2 to d, placed in that upper half by `r` (a draw):
// d/2 + floor((d - d/2) * r / (2^64 - 1)) in nanoseconds.
clock::Duration bounded_wait(std::optional<clock::Duration> honored, clock::Duration base,
                             clock::Duration timeout, std::uint64_t r) noexcept;

}  // namespace velquorin::engine::http::retry
