// The stop handle of one call, in two halves. Its stop token (stop_token.h)
// is what every wait asks whether the call must stop: the call's own flag,
// the caller's cancel token, the host's interrupt check and the deadline.
// Its call context (call_context.h) is what only the request path reads:
// the send budgets, the sent flag, the attempt counter, the call's facts and
// the attempt observer. Waits take the token alone (`token()`), so that
// nothing below the request path sees the call's budgets or callbacks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/call_context.h"
#include "engine/clock.h"
#include "engine/error.h"
#include "engine/send_budget.h"
#include "engine/stop_token.h"

namespace velquorin::engine {

// Move-only, like its token; clone() gives the copy for another holder.
// Thread safety as its two halves: every test, reservation and counter is
// safe from any thread; building (token(), context() on a non-const handle)
// comes before sharing.
class Cancel {
 public:
  using Remaining = StopToken::Remaining;

  // A handle that never stops: fresh flags and counters, nothing else.
  Cancel() = default;

  // A copy sharing every flag, counter, budget cell, the facts and the
  // observer, without the host check (StopToken::clone).
  Cancel clone() const { return Cancel(token_.clone(), context_); }
  // A clone carrying `check` for the calling thread only, with its own
  // in-flight count (StopToken::with_check).
  Cancel with_check(std::function<bool()> check, std::function<void()> drain = {}) const {
    return Cancel(token_.with_check(std::move(check), std::move(drain)), context_);
  }

  const StopToken& token() const noexcept { return token_; }
  StopToken& token() noexcept { return token_; }
  const CallContext& context() const noexcept { return context_; }
  CallContext& context() noexcept { return context_; }

  // The token's tests and wait.
  [[nodiscard]] std::expected<Remaining, error::Error> stop_or_remaining() const {
    return token_.stop_or_remaining();
  }
  [[nodiscard]] std::expected<void, error::Error> stop_between_sends() const {
    return token_.stop_between_sends();
  }
  void drain() const { token_.drain(); }
  [[nodiscard]] std::expected<Remaining, error::Error> remaining_without_check() const {
    return token_.remaining_without_check();
  }
  [[nodiscard]] std::expected<void, error::Error> wait(clock::Duration d) const {
    return token_.wait(d);
  }
  [[nodiscard]] std::expected<void, error::Error> wait_without_check(clock::Duration d) const {
    return token_.wait_without_check(d);
  }
  void stop() const noexcept { token_.stop(); }

  // The context's reservation and forwards to the call's facts.
  [[nodiscard]] std::expected<send_budget::SendReservations, error::Error> reserve_send(
      std::optional<std::uint16_t> retry_status, std::uint64_t body_bytes) const {
    return context_.reserve_send(retry_status, body_bytes);
  }
  bool zero_request_limit() const noexcept { return context_.zero_request_limit(); }
  void answered_by(std::string_view model) const { context_.answered_by(model); }
  void cache_answer() const { context_.cache_answer(); }
  void finished_records(std::uint64_t count) const { context_.finished_records(count); }

 private:
  Cancel(StopToken token, CallContext context)
      : token_(std::move(token)), context_(std::move(context)) {}

  StopToken token_;
  CallContext context_;
};

}  // namespace velquorin::engine
