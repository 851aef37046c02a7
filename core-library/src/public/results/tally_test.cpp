/*
 * Tests for `Tally`: summing counts, tokens and costs over calls; keeping a part absent once any
 * call lacked it; the model rule; which cost texts are read; refusing an overflow without changing
 * the sums; and a forked child taking the sums over while another thread holds the lock.
 */
#include "public/results/tally.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "testing/child.h"
#include "testing/watchdog.h"

namespace velquorin::public_::results::tally {
namespace {

// Every call built here sent exactly one request, so it always counts toward the model rule.
call::Facts answered(std::uint64_t records, std::uint64_t in, std::uint64_t out,
                     std::optional<std::string> cost, std::optional<std::string> model) {
  call::Facts f;
  f.records = records;
  f.requests_sent = 1;
  f.input_tokens = in;
  f.output_tokens = out;
  f.estimated_cost_usd = std::move(cost);
  f.model = std::move(model);
  return f;
}

// The costs add in micro-dollars: 1,500 plus 1,000,001 is 1,001,501, written "1.001501".
TEST(Tally, SumsTwoCalls) {
  Tally tally = Tally::make();
  ASSERT_TRUE(tally.start().finish(answered(2, 100, 10, "0.001500", "m-1")));
  call::Facts second = answered(3, 50, 5, "1.000001", "m-1");
  second.cache_answers = 4;
  ASSERT_TRUE(tally.start().finish(second));
  const call::Facts sum = tally.facts();
  EXPECT_EQ(sum.records, 5u);
  EXPECT_EQ(sum.requests_sent, 2u);
  EXPECT_EQ(sum.cache_answers, 4u);
  EXPECT_EQ(sum.input_tokens, 150u);
  EXPECT_EQ(sum.output_tokens, 15u);
  EXPECT_EQ(sum.estimated_cost_usd, "1.001501");
  EXPECT_EQ(sum.model, "m-1");
  // Only `>= 0` is checked, since the elapsed time depends on the clock.
  EXPECT_GE(sum.seconds, 0.0);
}

// Before any finish there is no latest finish, so seconds stay 0 and no cost is given even though
// the cost sum is 0.
TEST(Tally, EmptyTallyHasNoCostTokensOrTime) {
  const call::Facts f = Tally::make().facts();
  EXPECT_EQ(f.seconds, 0.0);
  EXPECT_FALSE(f.estimated_cost_usd);
  EXPECT_FALSE(f.input_tokens);
  EXPECT_FALSE(f.output_tokens);
  EXPECT_FALSE(f.model);
  EXPECT_EQ(f.records, 0u);
}

// The middle call lacks tokens, cost and model. That sets all three incomplete or mixed flags for
// good, so the third complete call does not restore them, though the records still add up to 3.
TEST(Tally, MissingPartsStayMissing) {
  Tally tally = Tally::make();
  ASSERT_TRUE(tally.start().finish(answered(1, 1, 1, "0.000001", "m-1")));
  call::Facts bare;
  bare.records = 1;
  bare.requests_sent = 1;
  ASSERT_TRUE(tally.start().finish(bare));
  ASSERT_TRUE(tally.start().finish(answered(1, 1, 1, "0.000001", "m-1")));
  const call::Facts f = tally.facts();
  EXPECT_FALSE(f.input_tokens);
  EXPECT_FALSE(f.estimated_cost_usd);
  EXPECT_FALSE(f.model);
  EXPECT_EQ(f.records, 3u);
}

TEST(Tally, ModelRules) {
  Tally mixed = Tally::make();
  ASSERT_TRUE(mixed.start().finish(answered(1, 1, 1, "0.000000", "m-1")));
  ASSERT_TRUE(mixed.start().finish(answered(1, 1, 1, "0.000000", "m-2")));
  EXPECT_FALSE(mixed.facts().model);

  // A call that neither sent nor used the store does not count.
  Tally idle = Tally::make();
  call::Facts nothing;
  nothing.estimated_cost_usd = "0.000000";
  // This call has zero requests and zero cached answers, so it is skipped by the model rule; its
  // zero cost is still added.
  ASSERT_TRUE(idle.start().finish(nothing));
  ASSERT_TRUE(idle.start().finish(answered(1, 1, 1, "0.000000", "m-1")));
  EXPECT_EQ(idle.facts().model, "m-1");
}

TEST(Tally, UnreadableCostsMakeTheCostIncomplete) {
  // In order: five fraction digits, an empty whole part, a minus sign, seven fraction digits, a
  // non-digit, no point, and a whole part that overflows when scaled by a million.
  for (const char* cost : {"1.00000", "+.000001", "-1.000000", "1.0000001", "x.000000", "1",
                           "18446744073709551615.000000"}) {
    SCOPED_TRACE(cost);
    Tally tally = Tally::make();
    ASSERT_TRUE(tally.start().finish(answered(1, 1, 1, cost, "m")));
    EXPECT_FALSE(tally.facts().estimated_cost_usd);
  }
  Tally plus = Tally::make();
  // A leading "+" on the whole part is accepted and dropped in the output.
  ASSERT_TRUE(plus.start().finish(answered(1, 1, 1, "+2.000001", "m")));
  EXPECT_EQ(plus.facts().estimated_cost_usd, "2.000001");
}

TEST(Tally, OverflowLeavesTheTallyUnchanged) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    call::Facts facts;
    const char* message;
  };
  // Each case overflows exactly one sum: the tally already holds 1 of everything, and the case
  // adds the 64-bit maximum to that one field.
  call::Facts records = answered(kMax, 0, 0, "0.000000", "m");
  call::Facts requests = answered(0, 0, 0, "0.000000", "m");
  requests.requests_sent = kMax;
  call::Facts cached = answered(0, 0, 0, "0.000000", "m");
  cached.cache_answers = kMax;
  call::Facts tokens = answered(0, kMax, 0, "0.000000", "m");
  const Case cases[] = {
      {records, "defect: tally record count overflowed"},
      {requests, "defect: tally request count overflowed"},
      {cached, "defect: tally cache count overflowed"},
      {tokens, "defect: tally token count overflowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Tally tally = Tally::make();
    call::Facts one = answered(1, 1, 1, "0.000001", "m");
    one.cache_answers = 1;
    ASSERT_TRUE(tally.start().finish(one));
    const call::Facts before = tally.facts();
    auto refused = tally.start().finish(c.facts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::Kind::Defect);
    EXPECT_EQ(refused.error().message(), c.message);
    // The whole facts compare equal, including seconds, because a refusal drops the new state
    // before the finish time is stored.
    EXPECT_EQ(tally.facts(), before);
  }
}

// A child of fork() takes a tally over without its lock, which a thread of
// the parent may hold at the fork (and never let go of in the child); the
// taken tally has the sums of the fork and a lock of its own.
TEST(Tally, AForkedChildTakesTheSumsOverWithoutTheLock) {
  Tally tally = Tally::make();
  ASSERT_TRUE(tally.start().finish(answered(2, 10, 1, "0.000010", "m-1")));
  const call::Facts before = tally.facts();
  test::Event held;
  test::Event release;
  // This thread holds the tally's lock until `release` is set, so the fork happens while the lock
  // is taken.
  std::thread holder([&] {
    std::lock_guard lock(tally.lock_for_test());
    held.set();
    (void)release.wait_for(std::chrono::seconds(30));
  });
  ASSERT_TRUE(held.wait_for(std::chrono::seconds(30)));
  const int child = test::run_in_child(
      [&] {
        // The handle is copied first because `inherited` consumes its handle; the child's copy is
        // handed over. Its `finish` must not block, as it uses the new tally's own mutex.
        Tally taken = Tally(tally).inherited();
        CHILD_CHECK(taken.facts() == before);
        CHILD_CHECK(taken.start().finish(answered(1, 1, 1, "0.000001", "m-1")));
        CHILD_CHECK(taken.facts().records == 3);
        return 0;
      },
      std::chrono::seconds(10));
  release.set();
  holder.join();
  EXPECT_EQ(child, 0);
  // The child's finish went into its own tally, so the parent's sums are unchanged.
  EXPECT_EQ(tally.facts(), before);
}

}  // namespace
}  // namespace velquorin::public_::results::tally
