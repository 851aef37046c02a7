// Distributions, the pick of choice and score answers.
#include "core/answer.h"

#include <cmath>

namespace velquorin::core::answer {

std::expected<Distribution, DistributionTotalError> Distribution::with_tolerance(
    std::vector<Entry> entries, double tolerance) {
  double total = 0.0;
  for (const Entry& e : entries) total += e.probability;
  // Written so that a NaN total fails the test rather than passing it.
  if (!(std::fabs(total - 1.0) <= tolerance)) {
    return std::unexpected(DistributionTotalError{total, entries.size(), tolerance});
  }
  return Distribution(std::move(entries), total);
}

namespace {

// The first entry with the highest probability: a later entry replaces the
// one kept only when strictly higher.
const Entry* first_highest(const Distribution& d) noexcept {
  const Entry* best = nullptr;
  for (const Entry& e : d.entries()) {
    if (best == nullptr || e.probability > best->probability) best = &e;
  }
  return best;
}

}  // namespace

std::optional<Answer> Answer::new_choice(Distribution distribution,
                                         std::optional<double> confidence) {
  const Entry* best = first_highest(distribution);
  if (best == nullptr) return std::nullopt;
  std::string pick = best->name;
  return Answer(Choice{std::move(pick), std::move(distribution), confidence});
}

std::optional<Answer> Answer::new_score(Distribution distribution,
                                        std::optional<double> confidence) {
  const Entry* best = first_highest(distribution);
  if (best == nullptr) return std::nullopt;
  std::string level = best->name;
  return Answer(Score{std::move(level), std::move(distribution), confidence});
}

}  // namespace velquorin::core::answer
