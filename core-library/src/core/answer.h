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

namespace velquorin::core::answer {

// One named probability: an option, a label or a level with its share.
struct Entry {
  std::string name;
  double probability = 0.0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Why a distribution was refused: its total is further from 1 than the
// tolerance allows. Carries what a caller needs to word its own fault.
struct DistributionTotalError {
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
  static std::expected<Distribution, DistributionTotalError> with_tolerance(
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
  friend bool operator==(const Answer&, const Answer&) = default;

 private:
  explicit Answer(Shape shape) : shape_(std::move(shape)) {}
  Shape shape_;
};

}  // namespace velquorin::core::answer
