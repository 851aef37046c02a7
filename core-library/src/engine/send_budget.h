// One send's reservations on the send budgets, and the reader of the
// estimated-input limit. The reservation itself is CallContext::reserve_send,
// since what it counts against travels in the call's context.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_shape.h"
#include "engine/budget.h"

namespace velquorin::engine::send_budget {

// What one successful reservation took; each part only when it applied.
// Dropped uncommitted, every part gives back what it took.
struct SendReservations {
  std::optional<budget::SendReservation> process_requests;
  std::optional<budget::SendReservation> second_requests;
  std::optional<budget::EstimatedReservation> estimated_tokens;

  // True when no budget applied at all.
  bool empty() const noexcept {
    return !process_requests && !second_requests && !estimated_tokens;
  }
  // Keeps every part for good: the counts stay raised for the process.
  void commit() noexcept;
};

// Estimated input tokens of a body of `bytes` bytes: 908 per 1000 bytes,
// rounded up; nothing when the product cannot be counted in 64 bits.
std::optional<std::uint64_t> estimated_tokens(std::uint64_t bytes) noexcept;

// Why an estimated-input total was refused. Its one kind is a fixed
// sentence, so the error holds only its kind.
struct [[nodiscard]] EstimatedTotalError {
  enum class Kind : std::uint8_t { NotAWholeNumber };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (send_budget::message of the kind).
  std::string message() const;
  friend bool operator==(const EstimatedTotalError&, const EstimatedTotalError&) = default;
};
static_assert(core::error_shape::ModuleError<EstimatedTotalError>);

std::string_view message(EstimatedTotalError::Kind kind) noexcept;

// VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL: absent gives no limit; one or
// more ASCII digits that fit in 64 bits give that limit (0 included);
// anything else is refused.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, EstimatedTotalError> estimated_total(
    std::optional<std::string_view> value) noexcept;

}  // namespace velquorin::engine::send_budget
