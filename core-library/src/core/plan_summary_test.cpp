/*
 * Tests the token estimates up to the bounds where they stop fitting in 64 bits. It also tests how
 * PlanSummary counts bodies, keeps the first one and refuses, without changing anything, a body
 * that would overflow its totals.
 */
#include "core/plan_summary.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>

namespace velquorin::core::plan_summary {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PlanSummary, EstimatesAndTheirOverflowBounds) {
  struct Case {
    std::uint64_t bytes;
    std::optional<TokenEstimate> estimate;
  };
  // Worked cases: 1001 bytes give 516516 / 1000 = 516 low and 908908 rounded up to 909 high; 250
  // bytes give 129 and 227 exactly.
  const Case cases[] = {
      {0, TokenEstimate{0, 0}},
      {1, TokenEstimate{0, 1}},
      {8, TokenEstimate{4, 8}},  // 4.128 down, 7.264 up
      {1000, TokenEstimate{516, 908}},
      {1001, TokenEstimate{516, 909}},
      {250, TokenEstimate{129, 227}},
      // The last total whose high estimate still fits after rounding up.
      {20315797438006113u, TokenEstimate{10482951478011154u, 18446744073709551u}},
      // One more byte passes 2^64 - 1000 when multiplied by 908.
      {20315797438006114u, std::nullopt},
      // Both products overflow 64 bits.
      {kMax / 516 + 1, std::nullopt},
      {kMax, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(estimate_input_tokens(c.bytes), c.estimate);
  }
}

TEST(PlanSummary, CountsBodiesAndKeepsTheFirst) {
  PlanSummary s;
  EXPECT_EQ(s.counts(), (Counts{0, 0, 0, 0, 0, false}));
  ASSERT_TRUE(s.request("abc").has_value());
  ASSERT_TRUE(s.request("defgh").has_value());
  s.add_record();
  EXPECT_EQ(s.first_body(), "abc");
  // "abc" and "defgh" make 8 bytes, estimated as 4 low and 8 high, over two requests and one
  // record.
  EXPECT_EQ(s.counts(), (Counts{1, 2, 8, 4, 8, false}));

  // An empty first body is still counted and kept.
  PlanSummary empty;
  ASSERT_TRUE(empty.request("").has_value());
  ASSERT_TRUE(empty.request("zz").has_value());
  EXPECT_EQ(empty.first_body(), "");
  EXPECT_EQ(empty.requests(), 2u);
  EXPECT_EQ(empty.bytes(), 2u);

  // The continuing constructor carries the records and the upper_bound flag straight into the
  // counts.
  PlanSummary flagged(std::nullopt, 3, 0, 0, true);
  EXPECT_EQ(flagged.counts(), (Counts{3, 0, 0, 0, 0, true}));
}

TEST(PlanSummary, RefusesOverflowAndChangesNothing) {
  struct Case {
    std::string_view name;
    std::uint64_t requests, bytes;
    std::string_view body;
    bool ok;
  };
  // A request count already at the top is refused even for an empty body. kMax - 2 bytes plus
  // three passes the top, while kMax - 3 plus three lands on it exactly and is allowed.
  const Case cases[] = {
      {"request count at the top", kMax, 0, "", false},
      {"byte total would pass", 5, kMax - 2, "abc", false},
      {"byte total reaches the top", 5, kMax - 3, "abc", true},
      {"one request below the top", kMax - 1, 0, "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanSummary s(std::string("first"), 1, c.requests, c.bytes, false);
    const auto r = s.request(c.body);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s.requests(), c.requests + 1);
      EXPECT_EQ(s.bytes(), c.bytes + c.body.size());
    } else {
      EXPECT_EQ(r.error().message(), "the planned input is too large to count");
      EXPECT_EQ(s.requests(), c.requests);
      EXPECT_EQ(s.bytes(), c.bytes);
    }
    // The constructor already set a first body, so later requests never replace it, whether they
    // succeed or not.
    EXPECT_EQ(s.first_body(), "first");
  }
  // Totals that count but cannot be estimated give no counts.
  EXPECT_EQ(PlanSummary(std::nullopt, 0, 1, 20315797438006114u, false).counts(), std::nullopt);
}

}  // namespace
}  // namespace velquorin::core::plan_summary
