// Decoded answers of one question for one record: the probabilities that the
// backend gave, in the form that the question's verb asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/threshold.h"

namespace velquorin::core::answer {

// One named probability: an option, a label or a level with its share.
struct Entry {
  std::string name;
  double probability = 0.0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Why a distribution was refused: its total is further from 1 than the
// tolerance allows. Carries what a caller needs to word its own fault.
struct [[nodiscard]] DistributionTotalError {
  double total = 0.0;
  std::size_t count = 0;
  double tolerance = 0.0;
  friend bool operator==(const DistributionTotalError&, const DistributionTotalError&) = default;
};

// Probabilities over the options or levels of a question, in the question's
// order, with their total (summed in list order from zero).
class Distribution {
 public:
  // Refuses (dropping `entries`) when |total - 1| is more than `tolerance`;
  // a NaN total is refused too.
  [[nodiscard]] static std::expected<Distribution, DistributionTotalError> with_tolerance(
      std::vector<Entry> entries, double tolerance);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  double total() const noexcept { return total_; }
  friend bool operator==(const Distribution&, const Distribution&) = default;

 private:
  Distribution(std::vector<Entry> entries, double total)
      : entries_(std::move(entries)), total_(total) {}
  std::vector<Entry> entries_;
  double total_;
};

// The answer forms, one per verb.
// decide: the probability of yes.
struct YesNo {
  double yes = 0.0;
  friend bool operator==(const YesNo&, const YesNo&) = default;
};
// choose: the first option with the highest probability, over the options.
struct Choice {
  std::string pick;
  Distribution distribution;
  std::optional<double> confidence;
  friend bool operator==(const Choice&, const Choice&) = default;
};
// tag: each label with the probability that it applies, in label order.
struct Tag {
  std::vector<Entry> labels;
  friend bool operator==(const Tag&, const Tag&) = default;
};
// score: the first level with the highest probability, over the levels,
// lowest level first.
struct Score {
  std::string level;
  Distribution distribution;
  std::optional<double> confidence;
  friend bool operator==(const Score&, const Score&) = default;
};

using Shape = std::variant<YesNo, Choice, Tag, Score>;

// A yes/no reading.
enum class Decision : std::uint8_t { Yes, No, Undecided };

// What reading an answer gives: a decision, a pick (an option name or none),
// a list of tags, or a score (the expected level index).
class Value {
 public:
  enum class Kind : std::uint8_t { Decision, Pick, Tags, Score };

  static Value decision(Decision d) { return Value(d); }
  static Value pick(std::optional<std::string> option) { return Value(PickHolder{std::move(option)}); }
  static Value tags(std::vector<std::string> labels) { return Value(std::move(labels)); }
  static Value score(double expected_level) { return Value(expected_level); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // Accessors; each only for a value of its kind.
  Decision as_decision() const { return std::get<Decision>(v_); }
  const std::optional<std::string>& as_pick() const { return std::get<PickHolder>(v_).option; }
  const std::vector<std::string>& as_tags() const { return std::get<std::vector<std::string>>(v_); }
  double as_score() const { return std::get<double>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct PickHolder {
    std::optional<std::string> option;
    friend bool operator==(const PickHolder&, const PickHolder&) = default;
  };
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}
  std::variant<Decision, PickHolder, std::vector<std::string>, double> v_;
};

// The outcome class that travels with a value: 0 for yes, a pick, tags or a
// score; 1 for no; 2 for undecided or no pick.
enum class OutcomeClass : std::uint8_t { Positive = 0, Negative = 1, Open = 2 };

struct Reading {
  Value value;
  OutcomeClass outcome_class;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// The decoded answer of one question. Every probability and the confidence
// are finite and within 0 to 1: the reply decoder refuses anything else
// before it builds an answer. A plain value; copies are independent.
class Answer {
 public:
  static Answer yes_no(double yes) { return Answer(YesNo{yes}); }
  static Answer tag(std::vector<Entry> labels) { return Answer(Tag{std::move(labels)}); }
  // The pick is the first entry with the highest probability; nothing when
  // the distribution has no entries.
  static std::optional<Answer> new_choice(Distribution distribution,
                                          std::optional<double> confidence);
  // The modal level, chosen as the pick is; nothing when the distribution
  // has no entries.
  static std::optional<Answer> new_score(Distribution distribution,
                                         std::optional<double> confidence);

  const Shape& shape() const noexcept { return shape_; }

  // The answer read through `threshold` (none: the default cut for yes/no
  // and tags, no test for a choice). A yes/no answer is yes at or above the
  // cut or the band's high side, no below the cut or the band's low side,
  // undecided in between. A choice picks only when its highest probability
  // passes the cut or the band's high side and no other option ties it. Tags
  // are the labels at or above the cut or the band's high side. A score is
  // the expected level index over the distribution's total, rounded to 12
  // decimal places (halves away from zero); the threshold plays no part.
  // Never fails; the answer is not changed.
  Reading read(const std::optional<threshold::Threshold>& threshold) const;
  friend bool operator==(const Answer&, const Answer&) = default;

 private:
  explicit Answer(Shape shape) : shape_(std::move(shape)) {}
  Shape shape_;
};

// A value as JSON: a decision as true, false or null; a pick as a string or
// null; tags as a list of strings; a score as a number, or null when it is
// not finite.
json::Json to_json(const Value& v);
void write_json(json::Writer& w, const Value& v);

// The details of an answer: {"kind":"yes_no","probability":p},
// {"kind":"choice","pick":..,"probabilities":{..}[,"confidence":c]},
// {"kind":"tag","probabilities":{..}} or
// {"kind":"score","level":..,"probabilities":{..}[,"confidence":c]}; every
// probability is written as a probability (null when not finite).
json::Json to_json(const Answer& a);
void write_json(json::Writer& w, const Answer& a);

}  // namespace velquorin::core::answer
