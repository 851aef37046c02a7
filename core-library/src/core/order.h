// Ranking: the order in which items are shown when each has a probability.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace velquorin::core::order {

// The indexes of `probabilities` from the most likely to the least likely.
// Ties keep the input order (the lower index first); floats are compared by
// their IEEE total order, so a NaN never breaks the sort. With `limit`, only
// the first min(limit, count) indexes are kept (0 keeps none).
std::vector<std::size_t> ranking(std::span<const double> probabilities,
                                 std::optional<std::size_t> limit = std::nullopt);

}  // namespace velquorin::core::order
