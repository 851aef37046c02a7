// Relation-eligible lists, pair questions, their count and their edges.
#include "core/relation/pairs.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/dcheck.h"
#include "core/text.h"

namespace velquorin::core::relation::pairs {

// The switch returns one fixed sentence for each of the four kinds. Falling out of it reaches
// std::unreachable, so a Kind value outside the enumerators is undefined behaviour rather than an
// empty view.
std::string_view message(PlanError::Kind kind) noexcept {
  switch (kind) {
    case PlanError::Kind::BlankQuestion:
      return "a relation question came out blank";
    case PlanError::Kind::Labels:
      return "a relation menu's options were refused";
    case PlanError::Kind::EntityIndex:
      return "a relation-eligible position names no entity";
    case PlanError::Kind::Evidence:
      return "the relation state could not be built";
  }
  std::unreachable();
}

// Delegates to the free function so that each sentence is written in one place, which the tests
// compare word for word.
std::string PlanError::message() const { return std::string(pairs::message(value)); }

namespace {

// Indices are kept in input order. An entity is dropped if no rule has a side matching its kind,
// or if an earlier kept entity has the same name and kind. Example: Ada/person, Ada/person,
// Rex/dog, Ada/company under a person→company rule gives {0, 3}. Index 1 repeats index 0, and dog
// matches neither side.
template <class Entity>
std::vector<std::size_t> eligible_of(std::span<const Entity> entities,
                                     std::span<const RelationRule> rules) {
  std::vector<std::size_t> out;
  // Only for membership, so the result does not depend on ordering or hashing.
  std::set<std::pair<std::string_view, std::string_view>> taken;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const std::string_view kind = kind_of(entities[i]);
    const bool usable = std::any_of(rules.begin(), rules.end(), [&](const RelationRule& r) {
      return matches(r.source, kind) || matches(r.target, kind);
    });
    // Because of short-circuiting, emplace runs only for usable entities. Its second member is
    // false for a repeated (name, kind), so only the first occurrence is kept.
    if (usable && taken.emplace(name_of(entities[i]), kind).second) out.push_back(i);
  }
  return out;
}

// Every index is checked before either lambda reads entities[eligible[p]], so the lambdas never
// index out of range. Positions s and t count within the eligible list and give the question ids.
// Pair stores the caller's own indices eligible[s] and eligible[t].
template <class Entity>
[[nodiscard]] std::expected<std::vector<std::pair<question::Question, Pair>>, PlanError> pairs_of(
    std::span<const Entity> entities, std::span<const std::size_t> eligible, std::size_t rule_index,
    const RelationRule& rule, bool relate) {
  for (std::size_t e : eligible) {
    if (e >= entities.size()) return std::unexpected(PlanError{PlanError::Kind::EntityIndex});
  }
  const auto source_ok = [&](std::size_t p) {
    return matches(rule.source, kind_of(entities[eligible[p]]));
  };
  const auto target_ok = [&](std::size_t p) {
    return matches(rule.target, kind_of(entities[eligible[p]]));
  };
  std::vector<std::pair<question::Question, Pair>> out;
  for (std::size_t s = 0; s < eligible.size(); ++s) {
    for (std::size_t t = 0; t < eligible.size(); ++t) {
      // An either rule asks s<t once if the rule fits in either orientation. Example: Bob/P and
      // Acme/C under an either rule C→P ask "i1 owns i2, or that i2 owns i1" even though only t→s
      // fits. A directed rule asks every ordered s≠t with s on the source side.
      const bool asked = rule.either
                             ? s < t && ((source_ok(s) && target_ok(t)) ||
                                         (source_ok(t) && target_ok(s)))
                             : s != t && source_ok(s) && target_ok(t);
      if (!asked) continue;
      auto words = text::QuestionText::make(pair_words(rule, s, t, relate));
      // A blank text aborts the whole rule; questions built before it are discarded with the
      // error.
      if (!words) return std::unexpected(PlanError{PlanError::Kind::BlankQuestion});
      out.emplace_back(question::Question(question::Decide{std::move(*words), {}, {}}),
                       Pair{rule_index, eligible[s], eligible[t]});
    }
  }
  return out;
}

// a * b and a - b with overflow noted in `exact`.
std::uint64_t times(std::uint64_t a, std::uint64_t b, bool& exact) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) exact = false;
  return r;
}
// Subtraction that would go below zero yields 0 and marks the count inexact. None of these helpers
// resets `exact` to true, so one overflow anywhere leaves the whole count inexact.
std::uint64_t minus(std::uint64_t a, std::uint64_t b, bool& exact) {
  if (b > a) {
    exact = false;
    return 0;
  }
  return a - b;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b, bool& exact) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) exact = false;
  return r;
}

}  // namespace

std::vector<std::size_t> asked_names(std::span<const RelationEntity> entities,
                                     std::span<const RelationRule> rules) {
  return eligible_of(entities, rules);
}

std::vector<std::size_t> asked_names(std::span<const recognize::RecognizedName> names,
                                     std::span<const RelationRule> rules) {
  return eligible_of(names, rules);
}

PairCount count_pairs(std::span<const recognize::RecognizedName> names,
                      std::span<const RelationRule> rules) {
  // Uses the same eligible list as plan_pairs, so both see the same entities and duplicates.
  const std::vector<std::size_t> eligible = eligible_of(names, rules);
  PairCount count{.exact = true, .questions = 0, .names = eligible.size()};
  for (const RelationRule& rule : rules) {
    // Per rule: o counts eligible names fitting the source side, t those fitting the target side,
    // and m those fitting both.
    std::uint64_t o = 0, t = 0, m = 0;
    for (std::size_t e : eligible) {
      const bool s_ok = matches(rule.source, names[e].kind);
      const bool t_ok = matches(rule.target, names[e].kind);
      o += s_ok;
      t += t_ok;
      m += s_ok && t_ok;
    }
    bool& exact = count.exact;
    // o*t counts ordered (source, target) pairs including a name paired with itself. Exactly the m
    // names on both sides form such self pairs, so they are removed. With 7 names under "*"→"*":
    // 49 − 7 = 42.
    std::uint64_t asked = minus(times(o, t, exact), m, exact);
    // Under an either rule, an unordered pair is counted in both orientations only when both names
    // fit both sides, i.e. both lie among the m. There are m(m−1)/2 such pairs, and m(m−1) is
    // always even. With 7 any-to-any names: 42 − 21 = 21.
    if (rule.either) {
      // Pairs that match both ways are asked once, not twice.
      const std::uint64_t both = m == 0 ? 0 : times(m, m - 1, exact) / 2;
      asked = minus(asked, both, exact);
    }
    count.questions = plus(count.questions, asked, exact);
  }
  return count;
}

// Ids are 1-based: positions 0 and 1 read as i1 and i2, and position 11 as i12.
std::string pair_words(const RelationRule& rule, std::size_t source, std::size_t target,
                       bool relate) {
  const std::string a = item_id(source + 1);
  const std::string b = item_id(target + 1);
  std::string out = relate ? "Is it true that " : "Does the text itself state that ";
  out += a + " " + rule.reads + " " + b;
  if (rule.either) out += ", or that " + b + " " + rule.reads + " " + a;
  out += "?";
  return out;
}

std::expected<std::vector<std::pair<question::Question, Pair>>, PlanError> rule_pairs(
    std::span<const RelationEntity> entities, std::span<const std::size_t> eligible,
    std::size_t rule_index, const RelationRule& rule, bool relate) {
  return pairs_of(entities, eligible, rule_index, rule, relate);
}

std::expected<std::optional<PairPlan>, PlanError> plan_pairs(
    std::string_view text, std::span<const recognize::RecognizedName> names,
    std::span<const RelationRule> rules, bool relate) {
  // One eligible list serves every rule and the evidence, so an id such as i2 names the same
  // entity in every question and in the state.
  const std::vector<std::size_t> eligible = eligible_of(names, rules);
  PairPlan plan;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    auto asked = pairs_of(names, std::span<const std::size_t>(eligible), r, rules[r], relate);
    if (!asked) return std::unexpected(asked.error());
    for (auto& [question, pair] : *asked) {
      plan.questions.push_back(std::move(question));
      plan.pairs.push_back(pair);
    }
  }
  // No pair from any rule is not an error: the result is an empty optional, and no evidence is
  // built.
  if (plan.questions.empty()) return std::optional<PairPlan>();
  std::vector<std::pair<std::string_view, std::string_view>> kept;
  kept.reserve(eligible.size());
  // The views point into `names`, which outlives the state_evidence call. Eligible order makes the
  // evidence's i1, i2, ... agree with the question ids.
  for (std::size_t e : eligible) kept.emplace_back(names[e].text, names[e].kind);
  auto evidence = state_evidence(text, std::span<const std::pair<std::string_view, std::string_view>>(kept));
  if (!evidence) return std::unexpected(PlanError{PlanError::Kind::Evidence});
  plan.evidence = std::move(*evidence);
  return std::optional<PairPlan>(std::move(plan));
}

// Same evidence as plan_pairs builds, but over RelationEntity values and with an optional text.
// Each index is checked before it is read.
std::expected<json::Json, PlanError> kept_evidence(std::optional<std::string_view> evidence,
                                                   std::span<const RelationEntity> entities,
                                                   std::span<const std::size_t> eligible) {
  std::vector<std::pair<std::string_view, std::string_view>> kept;
  kept.reserve(eligible.size());
  for (std::size_t e : eligible) {
    if (e >= entities.size()) return std::unexpected(PlanError{PlanError::Kind::EntityIndex});
    kept.emplace_back(entities[e].name(), entities[e].kind());
  }
  auto value = state_evidence(evidence, std::span<const std::pair<std::string_view, std::string_view>>(kept));
  if (!value) return std::unexpected(PlanError{PlanError::Kind::Evidence});
  return std::move(*value);
}

std::vector<RelationEdge<recognize::RecognizedName>> pair_edges(
    std::span<const recognize::RecognizedName> names, std::span<const RelationRule> rules,
    std::span<const Pair> pairs, double threshold, std::span<const reply::AnswerOutcome> answers) {
  std::vector<RelationEdge<recognize::RecognizedName>> edges;
  // The run hands back exactly one answer per planned pair.
  VQ_DCHECK(pairs.size() == answers.size());
  // Walking only the shorter length keeps builds without the check from reading past either span.
  const std::size_t n = std::min(pairs.size(), answers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const answer::Answer* a = answers[i].answer();
    // An outcome with no answer, such as a backend failure, adds no edge.
    if (a == nullptr) continue;
    const auto* yes_no = std::get_if<answer::YesNo>(&a->shape());
    // A probability that is not a number fails the comparison.
    if (yes_no == nullptr || !(yes_no->yes >= threshold)) continue;
    const Pair& p = pairs[i];
    // A pair whose rule index is past `rules` is skipped. Its source and target go to push_edge as
    // given, since they are already indices into `names`.
    if (p.rule >= rules.size()) continue;
    push_edge(edges, names, rules[p.rule], p.source, p.target, yes_no->yes);
  }
  return edges;
}

}  // namespace velquorin::core::relation::pairs
