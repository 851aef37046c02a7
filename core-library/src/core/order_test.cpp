/*
 * Checks ranking against a table of cases covering ties, limits, empty input and the IEEE total
 * order of signed zeros and NaN, comparing each result's whole index vector with the expected one.
 */
#include "core/order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velquorin::core::order {
namespace {

struct Case {
  const char* name;
  std::vector<double> probabilities;
  std::optional<std::size_t> limit;
  std::vector<std::size_t> expected;
};

TEST(Order, RanksMostLikelyFirstWithTiesInInputOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"ties keep the lower index first", {0.2, 0.9, 0.9, 0.1}, std::nullopt, {1, 2, 0, 3}},
      {"limit cuts after sorting", {0.2, 0.9, 0.9, 0.1}, 2, {1, 2}},
      {"limit zero keeps none", {0.2, 0.9}, 0, {}},
      {"limit past the count keeps all", {0.3, 0.7}, 9, {1, 0}},
      {"empty input", {}, std::nullopt, {}},
      {"many equal values stay in order", {0.5, 0.5, 0.5, 0.5, 0.5}, std::nullopt, {0, 1, 2, 3, 4}},
      // Total order: +0 above -0, a positive NaN above everything.
      {"signed zeros and NaN", {-0.0, 0.0, nan, 1.0}, std::nullopt, {2, 3, 1, 0}},
  };
  for (const Case& c : cases) {
    // The case name is added to any failure message, so a failing row in the shared loop can be
    // told apart from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranking(c.probabilities, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace velquorin::core::order
