// Token usage of a result and the rule that divides one reply's token counts
// over the answers it carried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/answer.h"
#include "core/json.h"
#include "core/question.h"
#include "core/reply.h"
#include "core/threshold.h"

namespace velquorin::core::result {

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// {"input_tokens":I,"output_tokens":O}
void write_json(json::Writer& w, const Usage& u);

// Answer `index`'s share of `total` divided over `count` answers: total /
// count, plus one for each of the first total % count answers, so the shares
// add up to `total`. A count of 0 is taken as 1.
std::uint64_t share(std::uint64_t total, std::uint64_t count, std::uint64_t index) noexcept;

// One member's value in an annotated record: its answer read through the
// member's threshold, or the cause its question failed with. A plain value.
class AnnotatedValue {
 public:
  static AnnotatedValue of(answer::Value value) { return AnnotatedValue(std::move(value)); }
  static AnnotatedValue failure(reply::BackendFailureCause cause) { return AnnotatedValue(cause); }

  bool is_failed() const noexcept { return v_.index() == 1; }
  // Null when the question failed.
  const answer::Value* value() const noexcept { return std::get_if<answer::Value>(&v_); }
  // Only when is_failed().
  reply::BackendFailureCause cause() const { return std::get<reply::BackendFailureCause>(v_); }

  friend bool operator==(const AnnotatedValue&, const AnnotatedValue&) = default;

 private:
  explicit AnnotatedValue(std::variant<answer::Value, reply::BackendFailureCause> v)
      : v_(std::move(v)) {}
  std::variant<answer::Value, reply::BackendFailureCause> v_;
};

// The value's JSON form (true/false/null, a label or null, a list, a
// number), or {"failed":{"kind":"backend","cause":C}}.
void write_json(json::Writer& w, const AnnotatedValue& v);

// One member's detailed entry in an annotated record. A plain value.
struct AnnotatedEntry {
  struct Answered {
    std::optional<threshold::Threshold> threshold;
    answer::Answer answer;
    // The first request digest behind the answer, 64 lowercase hex
    // characters; empty when there is none.
    std::string request;
    answer::Value value;
    question::Question question;
    friend bool operator==(const Answered&, const Answered&) = default;
  };
  struct Failed {
    std::string request;
    question::Question question;
    reply::BackendFailureCause cause;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Answered, Failed> value;
  friend bool operator==(const AnnotatedEntry&, const AnnotatedEntry&) = default;
};

}  // namespace velquorin::core::result
