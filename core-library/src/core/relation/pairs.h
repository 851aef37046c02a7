// Pair planning: which entities take part in relation questions, which
// ordered or unordered pairs each rule asks about, in which order and with
// which exact words, and the edges the yes probabilities give back. Entities
// are named in the questions only by "i" + their position in the
// relation-eligible list, which is also the questions' shared evidence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_shape.h"
#include "core/json.h"
#include "core/question.h"
#include "core/recognize.h"
#include "core/relation.h"
#include "core/reply.h"

namespace velquorin::core::relation::pairs {

// Why planning failed. None of these happens for an admitted entity set;
// callers report a failed plan as their own defect. Each kind is one fixed
// sentence, so the error holds only its kind.
struct [[nodiscard]] PlanError {
  enum class Kind : std::uint8_t {
    // A question text came out blank.
    BlankQuestion,
    // A menu's options failed the option checks.
    Labels,
    // A relation-eligible position named no entity.
    EntityIndex,
    // The state evidence could not be built (a blank name or kind).
    Evidence,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (pairs::message of the kind).
  std::string message() const;
  friend bool operator==(const PlanError&, const PlanError&) = default;
};
static_assert(error_shape::ModuleError<PlanError>);

std::string_view message(PlanError::Kind kind) noexcept;

// One planned pair question: indices into the caller's rule and entity
// lists.
struct Pair {
  std::size_t rule = 0;
  std::size_t source = 0;
  std::size_t target = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The pair questions of a recognize call; `pairs[i]` is what `questions[i]`
// asks. Every question is a decide question with a text only.
struct PairPlan {
  json::Json evidence;
  std::vector<question::Question> questions;
  std::vector<Pair> pairs;
};

// The number of questions plan_pairs would build, counted without building
// them; `exact` is false when the count overflowed 64 bits.
struct PairCount {
  bool exact = true;
  std::uint64_t questions = 0;
  std::uint64_t names = 0;
  friend bool operator==(const PairCount&, const PairCount&) = default;
};

// The relation-eligible list: the indices of the entities that some rule can
// use (a side matching their kind), dropping a later entity with the same
// name and kind as an earlier one; in list order.
std::vector<std::size_t> asked_names(std::span<const RelationEntity> entities,
                                     std::span<const RelationRule> rules);
std::vector<std::size_t> asked_names(std::span<const recognize::RecognizedName> names,
                                     std::span<const RelationRule> rules);

// The question count of plan_pairs over the same input; never fails.
PairCount count_pairs(std::span<const recognize::RecognizedName> names,
                      std::span<const RelationRule> rules);

// "Is it true that i<s+1> <reads> i<t+1>?" for relate, "Does the text itself
// state that ..." otherwise; an either rule adds ", or that i<t+1> <reads>
// i<s+1>" before the question mark. `source` and `target` are positions in
// the relation-eligible list, from 0.
std::string pair_words(const RelationRule& rule, std::size_t source, std::size_t target,
                       bool relate);

// The pair questions of one rule over the relation-eligible list `eligible`,
// ordered by source position, then target position: a directed rule asks
// every ordered pair it matches, an either rule each unordered pair once.
[[nodiscard]] std::expected<std::vector<std::pair<question::Question, Pair>>, PlanError> rule_pairs(
    std::span<const RelationEntity> entities, std::span<const std::size_t> eligible,
    std::size_t rule_index, const RelationRule& rule, bool relate);

// The pair questions of every rule, in rule order, with the state evidence
// over `text` and the relation-eligible names; nothing when no rule yields a
// pair. Rules' `single` flags are not consulted.
[[nodiscard]] std::expected<std::optional<PairPlan>, PlanError> plan_pairs(
    std::string_view text, std::span<const recognize::RecognizedName> names,
    std::span<const RelationRule> rules, bool relate);

// The state evidence over the entities at the positions of `eligible`, in
// list order, with an optional text.
[[nodiscard]] std::expected<json::Json, PlanError> kept_evidence(
    std::optional<std::string_view> evidence, std::span<const RelationEntity> entities,
    std::span<const std::size_t> eligible);

// The edges the answers give, in question order: a yes/no answer at or above
// `threshold` (a single cut) adds the edge of its pair; other and failed
// answers add nothing. Takes one answer per pair (checked in test builds);
// a shorter list of either only shortens the walk.
std::vector<RelationEdge<recognize::RecognizedName>> pair_edges(
    std::span<const recognize::RecognizedName> names, std::span<const RelationRule> rules,
    std::span<const Pair> pairs, double threshold, std::span<const reply::AnswerOutcome> answers);

}  // namespace velquorin::core::relation::pairs
