/*
 * Tests receipt(), RowUsage and read() on Answered values made by one helper. They cover summing
 * and saturation, which of unknown counts and overflow wins, the blank-model defect, and decoding
 * when one answer failed to decode.
 */
#include "engine/pipeline/receipt.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/question.h"
#include "core/text.h"

namespace velquorin::engine::pipeline::receipt {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The two 1s are the answer's first and last record numbers. The key's first bytes are 0xab and
// 0x01, which the first test reads back as the start of its hex.
Answered answered(std::optional<Tokens> usage, std::string model = "m-1", bool cached = false,
                  std::uint64_t requests = 0, std::string answer = R"({"type":"noul","noul":0.7})") {
  return Answered{usage,
                  std::make_shared<const std::string>(std::move(answer)),
                  std::make_shared<const std::string>(std::move(model)),
                  std::make_shared<const send::Attempts>(),
                  core::pack::QuestionKey(core::pack::QuestionKey::Bytes{0xab, 0x01}),
                  requests,
                  1,
                  1,
                  cached};
}

TEST(Receipt, SumsTokensRequestsAndCachedFlags) {
  // Tokens add to {3+4, 5+6} = {7, 11}. The model comes from the first answer only ("m-1", not
  // "m-2"). Requests are 0+2 = 2. Cached is false because the second answer is not cached.
  std::vector<Answered> two{answered(Tokens{3, 5}, "m-1", true), answered(Tokens{4, 6}, "m-2", false, 2)};
  auto r = receipt(two, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reply.usage, (core::adapters::vantoline::response::ResponseUsage{7, 11}));
  EXPECT_EQ(r->reply.model, "m-1");
  EXPECT_EQ(r->requests, 2u);
  EXPECT_FALSE(r->cached);
  EXPECT_EQ(r->key.substr(0, 6), "ab0100");
  EXPECT_EQ(r->key.size(), 64u);
}

TEST(Receipt, UnknownCountsAndOverflow) {
  struct Case {
    const char* name;
    std::vector<Answered> answers;
    bool ok;
    bool known;
  };
  // The second case shows that an overflow is not an error once any reply lacks counts, because
  // total() checks `unknown` first.
  const Case cases[] = {
      {"one unknown makes all unknown", {answered(Tokens{1, 1}), answered(std::nullopt)}, true, false},
      {"overflow with an unknown is no error",
       {answered(Tokens{kMax, 0}), answered(Tokens{1, 0}), answered(std::nullopt)}, true, false},
      {"overflow with all known", {answered(Tokens{kMax, 0}), answered(Tokens{1, 0})}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = receipt(c.answers, {});
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->reply.usage.has_value(), c.known);
    } else {
      EXPECT_EQ(r.error().kind(), error::Error::Kind::TokenTotalTooLarge);
    }
  }
}

TEST(Receipt, ABlankOrMissingModelIsADefect) {
  const error::Error no_model = error::Defect{"a reply named no model"};
  // Empty answers and a model that is only spaces are both defects.
  EXPECT_EQ(receipt({}, {}).error(), no_model);
  std::vector<Answered> blank{answered(Tokens{1, 1}, "   ")};
  EXPECT_EQ(receipt(blank, {}).error(), no_model);
  // Trimming is used only for the blank check, so the stored model keeps its spaces.
  std::vector<Answered> spaced{answered(Tokens{1, 1}, " m ")};
  EXPECT_EQ(receipt(spaced, {})->reply.model, " m ");
}

TEST(Receipt, RowUsageKeepsTheSumOnOverflow) {
  RowUsage u;
  u.add(Tokens{kMax, 0});
  u.add(Tokens{1, 1});
  EXPECT_TRUE(u.overflow);
  // The overflowing add of {1, 1} is dropped as a whole. The sum stays {kMax, 0}, and
  // output_tokens is not raised to 1.
  EXPECT_EQ(u.sum, (Tokens{kMax, 0}));
  EXPECT_FALSE(u.unknown);
  u.add(std::nullopt);
  EXPECT_TRUE(u.unknown);
}

// Every caller reads a row's tokens through total(): a reply without counts
// makes the total unknown even when the known counts overflow.
TEST(Receipt, RowUsageTotal) {
  struct Case {
    std::string_view name;
    std::vector<std::optional<Tokens>> added;
    // Nothing for TokenTotalTooLarge.
    std::optional<std::optional<Tokens>> total;
  };
  // Nothing added gives an unknown total, not zero, because `sum` was never set.
  const Case cases[] = {
      {"nothing added", {}, std::optional<Tokens>()},
      {"one reply", {Tokens{2, 3}}, Tokens{2, 3}},
      {"a sum", {Tokens{2, 3}, Tokens{4, 5}}, Tokens{6, 8}},
      {"a reply without counts", {Tokens{2, 3}, std::nullopt}, std::optional<Tokens>()},
      {"an overflow", {Tokens{kMax, 0}, Tokens{1, 1}}, std::nullopt},
      {"an overflow beside a reply without counts",
       {Tokens{kMax, 0}, Tokens{1, 1}, std::nullopt},
       std::optional<Tokens>()},
      {"a reply without counts before an overflow",
       {std::nullopt, Tokens{kMax, 0}, Tokens{1, 1}},
       std::optional<Tokens>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowUsage u;
    for (const std::optional<Tokens>& t : c.added) u.add(t);
    const auto total = u.total();
    if (c.total) {
      ASSERT_TRUE(total.has_value());
      EXPECT_EQ(*total, *c.total);
    } else {
      ASSERT_FALSE(total.has_value());
      EXPECT_EQ(total.error(), error::Error(error::TokenTotalTooLarge{}));
    }
  }
}

TEST(Receipt, ReadDecodesStoredPiecesAndFailedValues) {
  const core::question::Question decide(
      core::question::Decide{core::text::QuestionText::make("q").value(), {}, {}});
  std::vector<core::question::Question> plan{decide, decide};
  // This answer failed to decode. read() still succeeds and reports that question as unanswered.
  Answered failed = answered(Tokens{1, 1});
  failed.answer = std::unexpected(core::adapters::vantoline::DecodeError::unreadable(1, 1));
  std::vector<Answered> answers{answered(Tokens{1, 1}), failed};
  auto outcomes = read(plan, answers);
  ASSERT_TRUE(outcomes.has_value());
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_TRUE((*outcomes)[0].answered());
  EXPECT_FALSE((*outcomes)[1].answered());
}

}  // namespace
}  // namespace velquorin::engine::pipeline::receipt
