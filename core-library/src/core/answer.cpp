// Distributions, the pick of choice and score answers, reading answers
// through thresholds, and the JSON of values and answer details.
#include "core/answer.h"

#include <cmath>
#include <utility>

#include "core/probability.h"

namespace velquorin::core::answer {

// Entries are summed in list order from zero. For example, 0.5, 0.3 and 0.1 total about 0.9, which
// is 0.1 away from one; with tolerance 0.01 that is refused, and the error carries count 3. An
// empty list totals 0 and passes only when the tolerance is at least 1.
std::expected<Distribution, DistributionTotalError> Distribution::with_tolerance(
    std::vector<Entry> entries, double tolerance) {
  double total = 0.0;
  for (const Entry& e : entries) total += e.probability;
  // Written so that a NaN total fails the test rather than passing it.
  if (!(std::fabs(total - 1.0) <= tolerance)) {
    return std::unexpected(DistributionTotalError{total, entries.size(), tolerance});
  }
  // The stored total is what `read_score` later divides by, so a total that is slightly off one
  // still gives a normalised score.
  return Distribution(std::move(entries), total);
}

namespace {

// The first entry with the highest probability: a later entry replaces the
// one kept only when strictly higher.
const Entry* first_highest(const Distribution& d) noexcept {
  const Entry* best = nullptr;
  for (const Entry& e : d.entries()) {
    // Entries 0.4, 0.4 and 0.2 keep the first 0.4, because the second is not strictly higher. An
    // empty distribution returns nullptr.
    if (best == nullptr || e.probability > best->probability) best = &e;
  }
  return best;
}

}  // namespace

std::optional<Answer> Answer::new_choice(Distribution distribution,
                                         std::optional<double> confidence) {
  const Entry* best = first_highest(distribution);
  if (best == nullptr) return std::nullopt;
  // The name is copied while `best` still points into `distribution`'s entries, before
  // `distribution` is moved into the `Choice`.
  std::string pick = best->name;
  return Answer(Choice{std::move(pick), std::move(distribution), confidence});
}

std::optional<Answer> Answer::new_score(Distribution distribution,
                                        std::optional<double> confidence) {
  // This uses the same first-highest rule as `new_choice`, so a tie in the levels keeps the lowest
  // of the tied levels.
  const Entry* best = first_highest(distribution);
  if (best == nullptr) return std::nullopt;
  std::string level = best->name;
  return Answer(Score{std::move(level), std::move(distribution), confidence});
}

namespace {

using threshold::Threshold;

// The bar that yes, a choice and a tag must reach: the cut, or the band's
// high side.
double upper_bar(const Threshold& t) noexcept { return t.is_cut() ? t.cut_value() : t.high(); }

Reading read_yes_no(const YesNo& a, const std::optional<Threshold>& t) {
  const double p = a.yes;
  Decision d = Decision::No;
  if (!t) {
    // With a band of 0.3 to 0.7, p = 0.7 reads yes and p = 0.5 reads undecided. p = 0.3 is also
    // undecided, because only values strictly below the low side read no.
    d = p >= threshold::kDefaultCut ? Decision::Yes : Decision::No;
  } else if (t->is_cut()) {
    d = p >= t->cut_value() ? Decision::Yes : Decision::No;
  } else if (p >= t->high()) {
    d = Decision::Yes;
  } else if (p < t->low()) {
    d = Decision::No;
  } else {
    d = Decision::Undecided;
  }
  switch (d) {
    case Decision::Yes:
      return Reading{Value::decision(d), OutcomeClass::Positive};
    case Decision::No:
      return Reading{Value::decision(d), OutcomeClass::Negative};
    case Decision::Undecided:
      return Reading{Value::decision(d), OutcomeClass::Open};
  }
  // The switch covers every `Decision`, so control never reaches this line.
  std::unreachable();
}

Reading read_choice(const Choice& a, const std::optional<Threshold>& t) {
  const std::vector<Entry>& entries = a.distribution.entries();
  // `front()` needs at least one entry; `new_choice` refuses an empty distribution.
  double m = entries.front().probability;
  for (const Entry& e : entries) m = std::max(m, e.probability);
  // Without a threshold any maximum passes. With a cut of 0.7, probabilities of 0.6 and 0.4 do not
  // pass and read as open.
  const bool passes = !t || m >= upper_bar(*t);
  std::size_t at_top = 0;
  // Ties are counted by exact equality, so 0.5 and 0.5 give `at_top` 2 and no pick.
  for (const Entry& e : entries) at_top += e.probability == m ? 1 : 0;
  // A tie for the highest probability never picks, although the stored pick
  // names the first of the tied options.
  if (passes && at_top == 1) return Reading{Value::pick(a.pick), OutcomeClass::Positive};
  return Reading{Value::pick(std::nullopt), OutcomeClass::Open};
}

Reading read_tag(const Tag& a, const std::optional<Threshold>& t) {
  // Tags use the same upper bar as a choice. An empty tag list still counts as `Positive`.
  const double bar = t ? upper_bar(*t) : threshold::kDefaultCut;
  std::vector<std::string> tags;
  for (const Entry& e : a.labels) {
    if (e.probability >= bar) tags.push_back(e.name);
  }
  return Reading{Value::tags(std::move(tags)), OutcomeClass::Positive};
}

// Rounds to 12 decimal places: scale, round half away from zero, unscale.
double round12(double x) noexcept {
  constexpr double kScale = 1e12;
  return std::round(x * kScale) / kScale;
}

// The index of each level is weighted by its probability. For levels 0, 1 and 2 at 0.2, 0.3 and
// 0.5, the sum is 0.3 + 1.0 = 1.3, which divided by a total of 1 gives 1.3.
Reading read_score(const Score& a) {
  double sum = 0.0;
  double index = 0.0;
  for (const Entry& e : a.distribution.entries()) {
    sum += index * e.probability;
    index += 1.0;
  }
  // Rounding to 12 places removes the last-digit noise of the summation, so equal inputs give
  // equal scores.
  return Reading{Value::score(round12(sum / a.distribution.total())), OutcomeClass::Positive};
}

json::Json probabilities(const std::vector<Entry>& entries) {
  json::Object out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    // The entries keep their distribution order, with their names as object keys.
    out.emplace_back(e.name, probability::to_json(probability::Probability{e.probability}));
  }
  return json::Json(std::move(out));
}

}  // namespace

Reading Answer::read(const std::optional<threshold::Threshold>& threshold) const {
  if (const auto* a = std::get_if<YesNo>(&shape_)) return read_yes_no(*a, threshold);
  if (const auto* a = std::get_if<Choice>(&shape_)) return read_choice(*a, threshold);
  if (const auto* a = std::get_if<Tag>(&shape_)) return read_tag(*a, threshold);
  // `Score` is the only alternative left, so `std::get` here cannot throw.
  return read_score(std::get<Score>(shape_));
}

json::Json to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Decision:
      switch (v.as_decision()) {
        case Decision::Yes:
          return json::Json(true);
        case Decision::No:
          return json::Json(false);
        case Decision::Undecided:
          return json::Json(nullptr);
      }
      std::unreachable();
    case Value::Kind::Pick:
      // A pick with no option, such as after a tie or a failed bar, is written as JSON null.
      return v.as_pick() ? json::Json(*v.as_pick()) : json::Json(nullptr);
    case Value::Kind::Tags: {
      json::Array out;
      out.reserve(v.as_tags().size());
      for (const std::string& t : v.as_tags()) out.emplace_back(t);
      return json::Json(std::move(out));
    }
    case Value::Kind::Score:
      return probability::to_json(probability::Probability{v.as_score()});
  }
  std::unreachable();
}

void write_json(json::Writer& w, const Value& v) { w.value(to_json(v)); }

json::Json to_json(const Answer& a) {
  json::Object out;
  // Only choice and score answers pass a confidence, and the key is added only when one is
  // present.
  const auto optional_confidence = [&out](const std::optional<double>& c) {
    if (c) out.emplace_back("confidence", probability::to_json(probability::Probability{*c}));
  };
  if (const auto* y = std::get_if<YesNo>(&a.shape())) {
    // "kind" is emplaced first in every branch, so it always leads the object.
    out.emplace_back("kind", json::Json("yes_no"));
    out.emplace_back("probability", probability::to_json(probability::Probability{y->yes}));
  } else if (const auto* c = std::get_if<Choice>(&a.shape())) {
    out.emplace_back("kind", json::Json("choice"));
    out.emplace_back("pick", json::Json(c->pick));
    out.emplace_back("probabilities", probabilities(c->distribution.entries()));
    optional_confidence(c->confidence);
  } else if (const auto* t = std::get_if<Tag>(&a.shape())) {
    out.emplace_back("kind", json::Json("tag"));
    out.emplace_back("probabilities", probabilities(t->labels));
  } else if (const auto* s = std::get_if<Score>(&a.shape())) {
    out.emplace_back("kind", json::Json("score"));
    out.emplace_back("level", json::Json(s->level));
    out.emplace_back("probabilities", probabilities(s->distribution.entries()));
    optional_confidence(s->confidence);
  }
  return json::Json(std::move(out));
}

void write_json(json::Writer& w, const Answer& a) { w.value(to_json(a)); }

}  // namespace velquorin::core::answer
