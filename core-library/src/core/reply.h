// What a question gets instead of an answer when the backend's answer to it
// cannot be used, and how that failure is written where a value would stand.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "core/answer.h"
#include "core/json.h"

namespace velquorin::core::reply {

// Why the backend's answer to one question could not be used.
enum class BackendFailureCause : std::uint8_t {
  MissingAnswer,
  WrongKind,
  MissingProbability,
  InvalidProbability,
  InvalidDistribution,
  UnexpectedProbability,
};

// The cause's JSON text: "missing_answer", "wrong_kind", ...
std::string_view json_text(BackendFailureCause cause) noexcept;

// Whose fault a failure is; only the backend's is known so far.
enum class FailureKind : std::uint8_t { Backend };

std::string_view json_text(FailureKind kind) noexcept;

// A failure with its kind and cause: {"kind":"backend","cause":C}.
struct BackendFailure {
  BackendFailureCause cause;
  FailureKind kind = FailureKind::Backend;
  friend bool operator==(const BackendFailure&, const BackendFailure&) = default;
};

// What stands where the value of a failed question would stand:
// {"failed":{"kind":"backend","cause":C}}.
struct FailedValue {
  BackendFailure failure;
  friend bool operator==(const FailedValue&, const FailedValue&) = default;
};

// The outcome of one question of a reply: a decoded answer, or the cause of
// its failure.
class AnswerOutcome {
 public:
  AnswerOutcome(answer::Answer a) : v_(std::move(a)) {}
  AnswerOutcome(BackendFailureCause cause) noexcept : v_(cause) {}

  bool answered() const noexcept { return v_.index() == 0; }
  // The answer, or null when the question failed.
  const answer::Answer* answer() const noexcept { return std::get_if<answer::Answer>(&v_); }
  // The same, for a holder that moves the answer out.
  answer::Answer* answer() noexcept { return std::get_if<answer::Answer>(&v_); }
  // The cause; only when !answered().
  BackendFailureCause cause() const { return std::get<BackendFailureCause>(v_); }
  // The failure as a value; only when !answered().
  FailedValue failed_value() const { return FailedValue{BackendFailure{cause()}}; }

  friend bool operator==(const AnswerOutcome&, const AnswerOutcome&) = default;

 private:
  std::variant<answer::Answer, BackendFailureCause> v_;
};

// Compact JSON writers (found by render::json_line) and the same forms as
// JSON values for callers that build a value tree.
void write_json(json::Writer& w, BackendFailureCause cause);
void write_json(json::Writer& w, const BackendFailure& failure);
void write_json(json::Writer& w, const FailedValue& value);
json::Json to_json(BackendFailureCause cause);
json::Json to_json(const BackendFailure& failure);
json::Json to_json(const FailedValue& value);

}  // namespace velquorin::core::reply
