// The send reservation against the process, call and estimated-input
// budgets, and the reader of the estimated-input limit.
#include "engine/send_budget.h"

#include "core/ascii.h"
#include "core/plan_summary.h"

#include <limits>
#include <utility>

#include "engine/call_context.h"

namespace velquorin::engine {

namespace {

// Picks the refusal that names the moment the request limit was reached. A retry status wins, so a
// refused retry is named as such even after an earlier send in the call. Otherwise an earlier send
// in this call is named, and otherwise the first request.
[[nodiscard]] error::Error request_refusal(std::optional<std::uint16_t> retry_status,
                                           bool sent_in_call) {
  if (retry_status) return error::BudgetBeforeRetry{*retry_status};
  if (sent_in_call) return error::BudgetInCall{};
  return error::BudgetBeforeRequest{};
}

[[nodiscard]] error::Error estimate_refusal(const ProcessBudget& b,
                                            std::optional<std::uint16_t> retry_status,
                                            bool sent_in_call) {
  // With the admission off there is no limit to name. A token count that could not be counted,
  // because the estimate or its sum passed 64 bits, is reported as a usage error instead of a
  // denial.
  if (!b.estimated_admission) return error::Usage{"estimated input admission cannot be counted"};
  using core::budget::EstimatedInputDenial;
  if (retry_status) {
    return error::EstimatedInputDenied{
        EstimatedInputDenial::before_retrying(b.estimated_limit, *retry_status)};
  }
  if (sent_in_call) {
    return error::EstimatedInputDenied{EstimatedInputDenial::before_another_request(b.estimated_limit)};
  }
  return error::EstimatedInputDenied{EstimatedInputDenial::before_first_request(b.estimated_limit)};
}

// Joins two optional limits, where absent means unlimited: the smaller of two present limits, else
// whichever is present. For example, (5, 2) gives 2 and (nothing, 3) gives 3.
std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::expected<send_budget::SendReservations, error::Error> CallContext::reserve_send(
    std::optional<std::uint16_t> retry_status, std::uint64_t body_bytes) const {
  send_budget::SendReservations taken;
  std::shared_ptr<budget::BudgetCount> process_count;
  // The process count is fetched once and kept, so the request reservation and the token
  // reservation land on the same count object.
  if (process_budget_) {
    process_count = budget::count_of(*process_budget_->count);
    if (!budget::take_request(process_count->requests,
                              smaller(extra_limit_, process_budget_->total_requests))) {
      return std::unexpected(request_refusal(retry_status, sent_in_call()));
    }
    // The shared pointer is copied here, because the same count is moved into the token
    // reservation at the end.
    taken.process_requests.emplace(process_count);
  }
  // From here on, an early return drops `taken`, and each part already in it gives back what it
  // took. So a refusal by the second budget leaves the process request count unchanged.
  if (second_budget_) {
    auto count = budget::count_of(*second_budget_->count);
    if (!budget::take_request(count->requests, second_budget_->requests)) {
      return std::unexpected(request_refusal(retry_status, sent_in_call()));
    }
    taken.second_requests.emplace(std::move(count));
  }
  // Tokens are reserved after both request counts, so an estimate refusal also returns both
  // request reservations.
  if (process_budget_) {
    const auto tokens = send_budget::estimated_tokens(body_bytes);
    // Without the admission the tokens are still taken, against no limit, so the process total
    // keeps counting.
    const std::optional<std::uint64_t> limit =
        process_budget_->estimated_admission ? std::optional(process_budget_->estimated_limit)
                                             : std::nullopt;
    if (!tokens || !budget::take_tokens(process_count->estimated_tokens, *tokens, limit)) {
      return std::unexpected(estimate_refusal(*process_budget_, retry_status, sent_in_call()));
    }
    taken.estimated_tokens.emplace(std::move(process_count), *tokens);
  }
  return taken;
}

// True when an applicable request limit is 0, so even the first send would be refused. As in
// reserve_send, the extra limit only applies alongside a process budget.
bool CallContext::zero_request_limit() const noexcept {
  if (second_budget_ && second_budget_->requests == 0) return true;
  return process_budget_ && smaller(extra_limit_, process_budget_->total_requests) == 0;
}

namespace send_budget {

void SendReservations::commit() noexcept {
  if (process_requests) process_requests->commit();
  if (second_requests) second_requests->commit();
  if (estimated_tokens) estimated_tokens->commit();
}

std::optional<std::uint64_t> estimated_tokens(std::uint64_t bytes) noexcept {
  // The send budget charges the high estimate of the same rule a dry run reports.
  const auto estimate = core::plan_summary::estimate_input_tokens(bytes);
  // No estimate means the byte count cannot be turned into a token count within 64 bits;
  // reserve_send refuses such a body.
  if (!estimate) return std::nullopt;
  return estimate->high;
}

std::string_view message(EstimatedTotalError::Kind kind) noexcept {
  switch (kind) {
    case EstimatedTotalError::Kind::NotAWholeNumber:
      return "VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL takes a whole number of 0 or more";
  }
  std::unreachable();
}

std::string EstimatedTotalError::message() const {
  return std::string(send_budget::message(value));
}

std::expected<std::optional<std::uint64_t>, EstimatedTotalError> estimated_total(
    std::optional<std::string_view> value) noexcept {
  // Absent is success with no limit, which differs from a parsed 0: a parsed 0 is a real limit.
  if (!value) return std::optional<std::uint64_t>{};
  const std::optional<std::uint64_t> n = core::ascii::parse_u64(*value);
  if (!n) return std::unexpected(EstimatedTotalError{EstimatedTotalError::Kind::NotAWholeNumber});
  return std::optional<std::uint64_t>(*n);
}

}  // namespace send_budget
}  // namespace velquorin::engine
