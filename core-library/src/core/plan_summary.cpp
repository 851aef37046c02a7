// Dry-run totals and the input-token estimates.
#include "core/plan_summary.h"

#include <limits>
#include <utility>

namespace velquorin::core::plan_summary {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// Worked example for 8 bytes: 8 * 516 = 4128, floored to 4; 8 * 908 = 7264, plus 999 is 8263,
// floored to 8. Either multiplication overflowing gives nothing.
std::optional<TokenEstimate> estimate_input_tokens(std::uint64_t bytes) noexcept {
  std::uint64_t low_product = 0;
  std::uint64_t high_product = 0;
  if (__builtin_mul_overflow(bytes, std::uint64_t{516}, &low_product)) return std::nullopt;
  if (__builtin_mul_overflow(bytes, std::uint64_t{908}, &high_product)) return std::nullopt;
  // This bound leaves room for the + 999 of the rounding up below.
  if (high_product > kMax - 999) return std::nullopt;
  return TokenEstimate{low_product / 1000, (high_product + 999) / 1000};
}

std::string_view message(PlanSummaryError::Kind kind) noexcept {
  switch (kind) {
    case PlanSummaryError::Kind::TooLarge:
      return "the planned input is too large to count";
  }
  std::unreachable();
}

std::string PlanSummaryError::message() const { return std::string(plan_summary::message(value)); }

std::expected<void, PlanSummaryError> PlanSummary::request(std::string_view body) {
  // The byte check is written as a subtraction so that it cannot overflow itself. Both checks run
  // before anything changes, so a refusal leaves the totals as they were.
  if (requests_ == kMax || body.size() > kMax - bytes_) {
    return std::unexpected(PlanSummaryError{PlanSummaryError::Kind::TooLarge});
  }
  // The first body is copied once and never replaced; an empty body still fills it, since the
  // optional becomes engaged.
  if (!first_body_) first_body_.emplace(body);
  ++requests_;
  bytes_ += body.size();
  return {};
}

// Totals that counted without overflow can still give no counts when their estimates do not fit.
std::optional<Counts> PlanSummary::counts() const noexcept {
  const auto estimate = estimate_input_tokens(bytes_);
  if (!estimate) return std::nullopt;
  return Counts{records_, requests_, bytes_, estimate->low, estimate->high, upper_bound_};
}

}  // namespace velquorin::core::plan_summary
