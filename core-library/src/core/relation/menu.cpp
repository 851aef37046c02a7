// Menus and pair questions of a relate call, and their edges.
#include "core/relation/menu.h"

#include <string>

#include "core/text.h"

namespace velquorin::core::relation::menu {

// Both alternatives carry a rule field, so one generic lambda reads it.
std::size_t rule_of(const RelateAsk& ask) noexcept {
  return std::visit([](const auto& a) { return a.rule; }, ask);
}

namespace {

// "Item K (KIND "NAME")".
std::string item(std::size_t position, const RelationEntity& e) {
  return "Item " + std::to_string(position) + " (" + e.kind() + " \"" + e.name() + "\")";
}

json::Json text_json(std::string s) { return json::Json(std::move(s)); }

// Adds one menu per eligible entity whose kind matches rule.source. The options are every other
// eligible entity whose kind matches rule.target. Label ids use u, the 1-based position within
// eligible, while menu.options keeps the entity index itself. A source with no candidate gets no
// question. Every menu ends with a "none" label, so it has one more label than options.
[[nodiscard]] std::expected<void, PlanError> add_menus(std::span<const RelationEntity> entities,
                                                       std::span<const std::size_t> eligible,
                                                       std::size_t ri, const RelationRule& rule,
                                                       RelatePlan& plan) {
  // A "*" target is worded as "entity" in the question and in the "none" label.
  const std::string target = rule.target == kAnySide ? std::string("entity") : rule.target;
  for (std::size_t k = 1; k <= eligible.size(); ++k) {
    const RelationEntity& source = entities[eligible[k - 1]];
    if (!matches(rule.source, source.kind())) continue;
    std::vector<question::Label> labels;
    Menu menu{.options = {}, .rule = ri, .source = eligible[k - 1]};
    for (std::size_t u = 1; u <= eligible.size(); ++u) {
      // An entity is never offered as its own target.
      if (u == k) continue;
      const RelationEntity& candidate = entities[eligible[u - 1]];
      if (!matches(rule.target, candidate.kind())) continue;
      labels.push_back({item_id(u),
                        text::Description::of_json(text_json(item(u, candidate)))});
      menu.options.push_back(eligible[u - 1]);
    }
    if (labels.empty()) continue;
    labels.push_back({"none", text::Description::of_json(text_json("No listed " + target + "."))});
    auto words = text::QuestionText::make("Which listed " + target +
                                          " fills the blank: " + item(k, source) + " " +
                                          rule.reads + " ___? Choose none if no listed " +
                                          target + " does.");
    if (!words) return std::unexpected(PlanError{PlanError::Kind::BlankQuestion});
    auto options = question::Labels::options(std::move(labels));
    if (!options) return std::unexpected(PlanError{PlanError::Kind::Labels});
    // The question and its ask are pushed together so that asks[i] always describes questions[i].
    plan.questions.push_back(question::Question(question::Choose{std::move(*words), std::move(*options)}));
    plan.asks.push_back(std::move(menu));
  }
  return {};
}

// The probabilities of a choice or tag answer, in option order.
std::optional<std::vector<double>> menu_probabilities(const answer::Answer& a) {
  std::vector<double> out;
  if (const auto* choice = std::get_if<answer::Choice>(&a.shape())) {
    for (const auto& e : choice->distribution.entries()) out.push_back(e.probability);
    return out;
  }
  if (const auto* tag = std::get_if<answer::Tag>(&a.shape())) {
    for (const auto& e : tag->labels) out.push_back(e.probability);
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Eligible entity indices come from pairs::asked_names and are checked against the list before any
// question is built. Rules are planned in order, single rules as menus and the rest as pair
// questions. When no rule asks anything, the plan is empty and no evidence is built. The evidence
// covers only the eligible entities, with no text.
std::expected<std::optional<RelatePlan>, PlanError> plan_relate(
    std::span<const RelationEntity> entities, std::span<const RelationRule> rules) {
  const std::vector<std::size_t> eligible = pairs::asked_names(entities, rules);
  for (std::size_t e : eligible) {
    if (e >= entities.size()) return std::unexpected(PlanError{PlanError::Kind::EntityIndex});
  }
  RelatePlan plan;
  for (std::size_t ri = 0; ri < rules.size(); ++ri) {
    if (rules[ri].single) {
      auto added = add_menus(entities, eligible, ri, rules[ri], plan);
      if (!added) return std::unexpected(added.error());
      continue;
    }
    auto asked = pairs::rule_pairs(entities, eligible, ri, rules[ri], true);
    if (!asked) return std::unexpected(asked.error());
    for (auto& [question, pair] : *asked) {
      plan.questions.push_back(std::move(question));
      plan.asks.push_back(pair);
    }
  }
  if (plan.questions.empty()) return std::optional<RelatePlan>();
  auto evidence = pairs::kept_evidence(std::nullopt, entities, eligible);
  if (!evidence) return std::unexpected(evidence.error());
  plan.evidence = std::move(*evidence);
  return std::optional<RelatePlan>(std::move(plan));
}

// Traced for options {1,2} at threshold 0.5. With p = {0.6,0.3,0.1}, best is 0, no later entry
// ties, 0 is not the "none" index 2, and 0.6 >= 0.5, so the edge runs to entity 1. With p =
// {0.5,0.5,0.0}, the later 0.5 ties and nothing is returned.
std::optional<RelationEdge<RelationEntity>> relate_edge(std::span<const RelationEntity> entities,
                                                        std::span<const RelationRule> rules,
                                                        const RelateAsk& ask, double threshold,
                                                        const answer::Answer& answer) {
  const std::size_t ri = rule_of(ask);
  if (ri >= rules.size()) return std::nullopt;
  std::vector<RelationEdge<RelationEntity>> edges;
  if (const auto* pair = std::get_if<Pair>(&ask)) {
    const auto* yes_no = std::get_if<answer::YesNo>(&answer.shape());
    // A probability that is not a number fails the comparison.
    if (yes_no == nullptr || !(yes_no->yes >= threshold)) return std::nullopt;
    push_edge(edges, entities, rules[ri], pair->source, pair->target, yes_no->yes);
  } else {
    const Menu& menu = std::get<Menu>(ask);
    const auto probabilities = menu_probabilities(answer);
    // Exactly one probability per option plus one for "none" is required; any other count gives
    // nothing.
    if (!probabilities || probabilities->size() != menu.options.size() + 1) return std::nullopt;
    const std::vector<double>& p = *probabilities;
    std::size_t best = 0;
    // Strict > keeps the earliest of equal highest entries, and the next loop then rejects any tie
    // with it.
    for (std::size_t j = 1; j < p.size(); ++j) {
      if (p[j] > p[best]) best = j;
    }
    for (std::size_t j = best + 1; j < p.size(); ++j) {
      if (p[j] == p[best]) return std::nullopt;  // a tie picks nothing
    }
    if (best == menu.options.size()) return std::nullopt;  // "none"
    if (!(p[best] >= threshold)) return std::nullopt;
    push_edge(edges, entities, rules[ri], menu.source, menu.options[best], p[best]);
  }
  // push_edge appends nothing for a self pair or an index past the list, and then no edge is
  // returned.
  if (edges.empty()) return std::nullopt;
  return std::move(edges.front());
}

}  // namespace velquorin::core::relation::menu
