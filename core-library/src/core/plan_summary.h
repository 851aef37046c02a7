// What a dry run would send: request and byte counts over the request bodies
// it packed, and the two input-token estimates of the byte total.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error_shape.h"

namespace velquorin::core::plan_summary {

// The low and high input-token estimates of a byte total.
struct TokenEstimate {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const TokenEstimate&, const TokenEstimate&) = default;
};

// The estimates of `bytes` request-body bytes in 64-bit integer arithmetic:
// low = floor(bytes * 516 / 1000), high = ceil(bytes * 908 / 1000), the
// "encoded-body-bytes-908-v1" rule that the send budget charges. Nothing
// when bytes * 516 or bytes * 908 does not fit in 64 bits, or bytes * 908 is
// above 2^64 - 1000 (so that rounding up would not fit).
std::optional<TokenEstimate> estimate_input_tokens(std::uint64_t bytes) noexcept;

// What a dry run reports.
struct Counts {
  std::uint64_t records = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t low_estimate = 0;
  std::uint64_t high_estimate = 0;
  bool upper_bound = false;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Why a body was not counted: the request count or the byte total would
// pass the largest 64-bit value. The kind is one fixed sentence, so the
// error holds only its kind.
struct [[nodiscard]] PlanSummaryError {
  enum class Kind : std::uint8_t { TooLarge };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (plan_summary::message of the kind).
  std::string message() const;
  friend bool operator==(const PlanSummaryError&, const PlanSummaryError&) = default;
};
static_assert(error_shape::ModuleError<PlanSummaryError>);

std::string_view message(PlanSummaryError::Kind kind) noexcept;

// Running totals of the request bodies of one dry run. Not thread-safe.
class PlanSummary {
 public:
  // An empty summary.
  PlanSummary() = default;
  // A summary that continues from earlier totals.
  PlanSummary(std::optional<std::string> first_body, std::uint64_t records,
              std::uint64_t requests, std::uint64_t bytes, bool upper_bound)
      : first_body_(std::move(first_body)),
        records_(records),
        requests_(requests),
        bytes_(bytes),
        upper_bound_(upper_bound) {}

  // Counts one request of `body`: one more request, its length added to the
  // byte total, and a copy kept when it is the first body (an empty one
  // too). Refuses, changing nothing, when either total would overflow.
  [[nodiscard]] std::expected<void, PlanSummaryError> request(std::string_view body);
  // The caller counts the records it planned.
  void add_record() noexcept { ++records_; }
  void set_records(std::uint64_t records) noexcept { records_ = records; }
  // Copied unchanged into the counts; a dry run leaves it off.
  void set_upper_bound(bool upper_bound) noexcept { upper_bound_ = upper_bound; }

  const std::optional<std::string>& first_body() const noexcept { return first_body_; }
  std::uint64_t records() const noexcept { return records_; }
  std::uint64_t requests() const noexcept { return requests_; }
  std::uint64_t bytes() const noexcept { return bytes_; }
  bool upper_bound() const noexcept { return upper_bound_; }

  // Nothing when the estimates of the byte total do not fit in 64 bits.
  std::optional<Counts> counts() const noexcept;

 private:
  std::optional<std::string> first_body_;
  std::uint64_t records_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t bytes_ = 0;
  bool upper_bound_ = false;
};

}  // namespace velquorin::core::plan_summary
