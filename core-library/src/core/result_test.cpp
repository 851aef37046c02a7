#include "core/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velquorin::core::result {
namespace {

TEST(Result, ShareGivesTheRemainderToTheFirstAnswers) {
  struct Case {
    std::uint64_t total, count;
    std::vector<std::uint64_t> shares;
  };
  const Case cases[] = {
      {7, 3, {3, 2, 2}},
      {6, 3, {2, 2, 2}},
      {2, 4, {1, 1, 0, 0}},
      {0, 2, {0, 0}},
      {UINT64_MAX, 2, {UINT64_MAX / 2 + 1, UINT64_MAX / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(share(c.total, c.count, i), c.shares[i]);
      sum += share(c.total, c.count, i);
    }
    EXPECT_EQ(sum, c.total);
  }
  // No answers counts as one answer.
  EXPECT_EQ(share(5, 0, 0), 5u);
}

}  // namespace
}  // namespace velquorin::core::result
