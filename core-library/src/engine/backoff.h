// The process-wide back-off gates and pacing slots, one of each per endpoint
// URL. A retryable failure closes its endpoint's gate for the retry wait and
// every request to that endpoint waits at the gate before it sends; with a
// request rate, each request also takes the endpoint's next pacing slot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error_shape.h"
#include "engine/clock.h"
#include "engine/error.h"
#include "engine/stop_token.h"

namespace velquorin::engine::backoff {

// The latest close that came from a response's own retry header.
struct RetryAfter {
  // Absent: no end (the instant passed the clock's range).
  std::optional<clock::Instant> until;
  std::uint16_t status = 0;
  friend bool operator==(const RetryAfter&, const RetryAfter&) = default;
};

struct Gate {
  // Closed until this instant; absent means closed without end.
  std::optional<clock::Instant> closed_until;
  std::optional<RetryAfter> retry_after;
  friend bool operator==(const Gate&, const Gate&) = default;
};

// Hash and equality that look a std::string key up by string_view, so that
// a key is copied only when its entry is created.
struct UrlHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The gate map and the pacing map, each behind its own mutex; the two are
// never held together. Entries are created on first use and never removed.
// Thread-safe; shared by every worker of every engine of the process.
class Gates {
 public:
  // `clock` must outlive the gates.
  explicit Gates(const clock::Clock& clock = clock::steady()) : clock_(&clock) {}
  Gates(const Gates&) = delete;
  Gates& operator=(const Gates&) = delete;

  // Closes `url`'s gate for `wait` from now (only ever extending it) and
  // wakes every waiter. `status` is given when the wait came from the
  // response's retry headers; the latest such close is kept as the gate's
  // Retry-After record (the higher status on the same instant). Called with
  // the width state locked (Permit::release_closing), so it takes the gates
  // mutex inside the width mutex.
  void close(std::string_view url, clock::Duration wait, std::optional<std::uint16_t> status);

  // Waits at `url`'s gate: goes on once the gate is open, or once
  // `gate_deadline` has passed (the request then sends even though the gate
  // is closed) unless a Retry-After record still lies ahead. Fails at once
  // with Status carrying the record's status when that record lies beyond
  // now + `cap`; with the stop token's error on a stop or a passed deadline.
  // Wakes on every close and at least every 50 ms. The token is asked only
  // while the gates mutex is not held.
  [[nodiscard]] std::expected<void, error::Error> wait(std::string_view url,
                                                       clock::Instant gate_deadline,
                                                       clock::Duration cap, const StopToken& stop);

  // The check after a width permit was obtained: true when the gate is
  // closed now and either `gate_deadline` has not passed or a Retry-After
  // record's instant still lies ahead; the permit must then be given back
  // and the gate waited at again.
  bool closed_again(std::string_view url, clock::Instant gate_deadline);

  // Takes `url`'s next pacing slot (now, or the slot when it lies ahead),
  // moves the slot `interval` on, and waits until the slot's start through
  // the stop token. A start beyond the call's remaining time fails with
  // Deadline before anything changes; a slot once taken stays taken.
  [[nodiscard]] std::expected<void, error::Error> pace(std::string_view url,
                                                       clock::Duration interval,
                                                       const StopToken& stop);

  // A copy of `url`'s gate, if it has one.
  std::optional<Gate> gate(std::string_view url) const;
  const clock::Clock& clock() const noexcept { return *clock_; }
  // The sleeps of the gate waiters (a test seam).
  Sleeps& sleeps() noexcept { return sleeps_; }

 private:
  const clock::Clock* clock_;
  mutable std::mutex gates_mutex_;
  std::unordered_map<std::string, Gate, UrlHash, std::equal_to<>> gates_;  // gates_mutex_
  // Woken (all waiters) by every close; used with gates_mutex_.
  std::condition_variable closed_;
  Sleeps sleeps_;
  std::mutex pacing_mutex_;
  // When the next request to each URL may start.
  std::unordered_map<std::string, clock::Instant, UrlHash, std::equal_to<>> pacing_;
};

// Why a requests-per-minute value was refused. Its one kind is a fixed
// sentence, so the error holds only its kind.
struct [[nodiscard]] RateError {
  enum class Kind : std::uint8_t { NotARate };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (backoff::message of the kind).
  std::string message() const;
  friend bool operator==(const RateError&, const RateError&) = default;
};
static_assert(core::error_shape::ModuleError<RateError>);

std::string_view message(RateError::Kind kind) noexcept;

// VELQUORIN_REQUESTS_PER_MINUTE: absent gives no rate; ASCII digits only
// (no sign, no white space) with a value from 1 to 60000 give that rate;
// anything else is refused.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, RateError> per_minute(
    std::optional<std::string_view> value) noexcept;

// The pacing interval of a rate: 60 s divided by `per_minute` (from 1 to
// 60000), to the nanosecond below.
clock::Duration pacing_interval(std::uint32_t per_minute) noexcept;

}  // namespace velquorin::engine::backoff
