// Relate planning: the questions a relate call asks about its admitted
// entities (one single-answer menu per possible source for a `single` rule,
// yes/no pair questions for every other rule), all sharing the numbered
// entity list as evidence, and the edge each answer gives back.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/answer.h"
#include "core/json.h"
#include "core/question.h"
#include "core/relation.h"
#include "core/relation/pairs.h"

namespace velquorin::core::relation::menu {

using pairs::Pair;
using pairs::PlanError;

// One menu question: the entity index behind each option in option order
// ("none", always last, has none), the rule and the source entity.
struct Menu {
  std::vector<std::size_t> options;
  std::size_t rule = 0;
  std::size_t source = 0;
  friend bool operator==(const Menu&, const Menu&) = default;
};

// What one planned question asks.
using RelateAsk = std::variant<Menu, Pair>;

// The rule index of an ask.
std::size_t rule_of(const RelateAsk& ask) noexcept;

// `asks[i]` describes `questions[i]`; every question shares `evidence`.
struct RelatePlan {
  std::vector<question::Question> questions;
  std::vector<RelateAsk> asks;
  json::Json evidence;
};

// The questions of every rule in rule order, or nothing when no rule asks
// anything. Fails only for entities that admission would refuse.
[[nodiscard]] std::expected<std::optional<RelatePlan>, PlanError> plan_relate(
    std::span<const RelationEntity> entities, std::span<const RelationRule> rules);

// The edge one answer gives, if any. A pair ask takes a yes/no answer at or
// above `threshold`; a menu ask takes a choice (or tag) answer with one
// probability per option plus one for "none", whose single highest entry is
// an option at or above `threshold`. Every other answer gives nothing.
std::optional<RelationEdge<RelationEntity>> relate_edge(std::span<const RelationEntity> entities,
                                                        std::span<const RelationRule> rules,
                                                        const RelateAsk& ask, double threshold,
                                                        const answer::Answer& answer);

}  // namespace velquorin::core::relation::menu
