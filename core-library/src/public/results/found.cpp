/*
 * Pairs each unit of a find call with the probability the answer gave it, adding a unit-less
 * candidate for the option of none when offered.
 */
#include "public/results/found.h"

#include <utility>

namespace velquorin::public_::results::found {

std::expected<Found, error::Error> Found::make(std::vector<Unit> units, bool offers_none,
                                               velquorin::engine::facade::Found answer) {
  const std::vector<double>& p = answer.selection.probabilities;
  // Three units with none offered need exactly four probabilities; any other count returns the
  // defect.
  if (p.size() != units.size() + (offers_none ? 1 : 0)) {
    return std::unexpected(error::Error::defect("a find answer did not cover its units"));
  }
  std::vector<Candidate> candidates;
  candidates.reserve(p.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    candidates.push_back(Candidate{std::move(units[i]), p[i]});
  }
  // The option of none takes the last probability, which follows those of the units.
  if (offers_none) candidates.push_back(Candidate{std::nullopt, p.back()});
  return Found{std::move(answer.selection), std::move(candidates)};
}

}  // namespace velquorin::public_::results::found
