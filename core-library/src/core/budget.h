// The estimated-input-token budget's refusal: which configured total a send
// would pass and at which moment of the call it was refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velquorin::core::budget {

// The name of the rule that turns request-body bytes into estimated input
// tokens (0.908 tokens per byte, rounded up). It appears in the refusal's
// text so a caller can tell which estimate was charged.
inline constexpr std::string_view kEstimateRule = "encoded-body-bytes-908-v1";

// When the budget refused a send.
enum class DenialMoment : std::uint8_t {
  BeforeFirstRequest,
  BeforeAnotherRequest,
  BeforeRetry,
};

// A send refused because its estimated input tokens would pass the configured
// total. A plain value; the engine hands it on as the public error's detail.
class EstimatedInputDenial {
 public:
  static EstimatedInputDenial before_first_request(std::uint64_t limit) noexcept {
    return EstimatedInputDenial(limit, DenialMoment::BeforeFirstRequest, 0);
  }
  static EstimatedInputDenial before_another_request(std::uint64_t limit) noexcept {
    return EstimatedInputDenial(limit, DenialMoment::BeforeAnotherRequest, 0);
  }
  // Refused before retrying a request that got HTTP `status`.
  static EstimatedInputDenial before_retrying(std::uint64_t limit, std::uint16_t status) noexcept {
    return EstimatedInputDenial(limit, DenialMoment::BeforeRetry, status);
  }

  // The configured total of estimated input tokens.
  std::uint64_t limit() const noexcept { return limit_; }
  DenialMoment moment() const noexcept { return moment_; }
  // The HTTP status that led to the retry; 0 unless moment() is BeforeRetry.
  std::uint16_t status() const noexcept { return status_; }

  // "max_estimated_input_tokens_total=<limit> (encoded-body-bytes-908-v1)
  // would be exceeded <moment>".
  std::string message() const;

  friend bool operator==(const EstimatedInputDenial&, const EstimatedInputDenial&) = default;

 private:
  EstimatedInputDenial(std::uint64_t limit, DenialMoment moment, std::uint16_t status) noexcept
      : limit_(limit), moment_(moment), status_(status) {}
  std::uint64_t limit_;
  DenialMoment moment_;
  std::uint16_t status_;
};

}  // namespace velquorin::core::budget
