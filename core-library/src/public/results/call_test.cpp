/*
 * Checks cost estimation from token counts and prices, including half-up rounding and 128-bit
 * overflow. It also checks when a cost appears at all, the byte-ordered JSON of Facts and
 * cost_text on edge values. Finally it checks that try_map keeps the facts on success and attaches
 * them to the error on failure.
 */
#include "public/results/call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace velquorin::public_::results::call {
namespace {

using velquorin::engine::call_facts::FactsSnapshot;
using velquorin::engine::call_facts::Tokens;

// One finished record answered by one request whose token counts all came back, so a cost is
// estimated whenever prices are given.
FactsSnapshot answered(std::uint64_t input, std::uint64_t output) {
  FactsSnapshot s;
  s.tokens = Tokens{input, output};
  s.requests_sent = 1;
  s.finished_records = 1;
  s.tokens_complete = true;
  return s;
}

TEST(CallFacts, EstimatesTheCostWithSixDecimals) {
  struct Case {
    std::string_view name;
    std::uint64_t input, output;
    Prices prices;
    std::optional<std::string> cost;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For "whole dollars", 2,000,000 × 1,500,000 = 3×10^12, divided by 10^6 twice, gives 3 dollars.
  // The first overflow case sums two near-2^128 products, which wraps. The second is one product
  // whose dollar count passes 64 bits and so takes the split printing path.
  const Case cases[] = {
      {"one and two dollars", 1500, 250, {1'000'000, 2'000'000}, "0.002000"},
      {"half a micro-dollar rounds up", 1, 0, {500'000, 0}, "0.000001"},
      {"just under half rounds down", 1, 0, {499'999, 0}, "0.000000"},
      {"whole dollars", 2'000'000, 0, {1'500'000, 0}, "3.000000"},
      {"past 64 bits of micro-dollars", kMax, kMax, {kMax, kMax}, std::nullopt},
      {"past 64 bits of dollars", kMax, 0, {kMax, 0}, "340282366920938463426481119.284349"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Facts::of(answered(c.input, c.output), c.prices).estimated_cost_usd, c.cost);
  }
}

TEST(CallFacts, CostNeedsPricesAndCompleteTokens) {
  FactsSnapshot cached;
  cached.cache_answers = 3;
  cached.finished_records = 1;
  cached.tokens_complete = true;
  const Facts from_store = Facts::of(cached, Prices{1'000'000, 2'000'000});
  // A call served only from the answer store has no token counts yet is complete, so the cost is
  // zero rather than absent and input_tokens stays unset.
  EXPECT_EQ(from_store.estimated_cost_usd, "0.000000");
  EXPECT_FALSE(from_store.input_tokens);
  EXPECT_EQ(from_store.serialize().value(),
            R"({"cache_answers":3,"estimated_cost_usd":"0.000000","records":1,)"
            R"("requests_sent":0,"seconds":0.0})");

  // Clearing tokens_complete, or passing no prices, each removes the cost even though tokens are
  // present.
  FactsSnapshot incomplete = answered(10, 2);
  incomplete.tokens_complete = false;
  EXPECT_FALSE(Facts::of(incomplete, Prices{1, 1}).estimated_cost_usd);
  EXPECT_FALSE(Facts::of(answered(10, 2), std::nullopt).estimated_cost_usd);
}

TEST(CallFacts, WritesKeysInByteOrder) {
  FactsSnapshot s = answered(15, 3);
  s.model = "zil-1.13.0";
  s.elapsed = std::chrono::milliseconds(2500);
  // 15 + 3 tokens at 1,000,000 per million is 18,000,000, which rounds to 18 micro-dollars,
  // "0.000018"; 2500 ms shows as 2.5 seconds.
  EXPECT_EQ(Facts::of(s, Prices{1'000'000, 1'000'000}).serialize().value(),
            R"({"cache_answers":0,"estimated_cost_usd":"0.000018","input_tokens":15,)"
            R"("model":"zil-1.13.0","output_tokens":3,"records":1,"requests_sent":1,)"
            R"("seconds":2.5})");
  // A default Facts writes only the four non-optional keys.
  EXPECT_EQ(Facts{}.serialize().value(),
            R"({"cache_answers":0,"records":0,"requests_sent":0,"seconds":0.0})");
}

TEST(CallFacts, CostText) {
  EXPECT_EQ(cost_text(0), "0.000000");
  EXPECT_EQ(cost_text(1'234'567), "1.234567");
  // The largest 64-bit micro-dollar count splits into 18446744073709 dollars and 551615
  // micro-dollars.
  EXPECT_EQ(cost_text(18'446'744'073'709'551'615ull), "18446744073709.551615");
}

TEST(Call, TryMapKeepsFactsOnBothSides) {
  Facts facts;
  facts.records = 1;
  facts.requests_sent = 2;
  Call<int> call{41, facts};
  // On success the facts travel unchanged beside the mapped value.
  auto ok = std::move(call).try_map(
      [](int v) -> std::expected<std::string, error::Error> { return std::to_string(v + 1); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, "42");
  EXPECT_EQ(ok->facts, facts);

  // The failing mapping's error comes back carrying the same facts.
  auto failed = Call<int>{1, facts}.try_map([](int) -> std::expected<int, error::Error> {
    return std::unexpected(error::Error::defect("a find answer did not cover its units"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "defect: a find answer did not cover its units");
  ASSERT_NE(failed.error().facts(), nullptr);
  EXPECT_EQ(*failed.error().facts(), facts);
}

}  // namespace
}  // namespace velquorin::public_::results::call
