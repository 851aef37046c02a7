/*
 * Tests CallFacts by replaying scripted sequences of sends and replies and comparing the
 * snapshot's token sums and completeness flag. It also checks that copies share one set of counts,
 * that the first finish() freezes elapsed time under a scripted clock, and that adds from eight
 * threads are all counted.
 */
#include "engine/call_facts.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "testing/scripted_clock.h"
#include "testing/watchdog.h"

namespace velquorin::engine::call_facts {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One step of a call: a request sent, or a reply read with or without usage.
struct Step {
  // Sent steps ignore `usage`; only Reply steps pass it to live_reply.
  enum Kind { Sent, Reply } kind;
  std::optional<Tokens> usage;
};
constexpr Step sent{Step::Sent, std::nullopt};
constexpr Step bare_reply{Step::Reply, std::nullopt};
constexpr Step reply(std::uint64_t in, std::uint64_t out) { return {Step::Reply, Tokens{in, out}}; }

TEST(CallFacts, TokenSumsAndCompleteness) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<Tokens> tokens;
    bool complete;
  };
  // In the overflow cases, kMax + 1 overflows and the sums are dropped for good, while kMax-1 + 1
  // lands exactly on kMax and is still exact. "Nothing sent" shows completeness without any sums,
  // because 0 replies equal 0 sends.
  const Case cases[] = {
      {"two replies with usage", {sent, sent, reply(10, 2), reply(5, 1)}, Tokens{15, 3}, true},
      {"a reply without usage poisons the sums for good",
       {sent, sent, sent, reply(10, 2), bare_reply, reply(5, 1)},
       std::nullopt,
       false},
      {"usage after a first reply without it is ignored",
       {sent, sent, bare_reply, reply(5, 1)},
       std::nullopt,
       false},
      {"nothing sent (all from the answer store)", {}, std::nullopt, true},
      {"a reply that never came", {sent, sent, reply(10, 2)}, Tokens{10, 2}, false},
      {"an input sum that overflows", {sent, sent, reply(kMax, 0), reply(1, 0)}, std::nullopt,
       false},
      {"an output sum that overflows, then more usage",
       {sent, sent, sent, reply(0, kMax), reply(0, 1), reply(1, 1)},
       std::nullopt,
       false},
      {"sums that reach the largest value exactly", {sent, sent, reply(kMax - 1, 0), reply(1, 0)},
       Tokens{kMax, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh facts, so no counts carry over between cases.
    CallFacts facts = CallFacts::make();
    for (const Step& s : c.steps) {
      if (s.kind == Step::Sent) {
        facts.sent();
      } else {
        facts.live_reply(s.usage);
      }
    }
    const FactsSnapshot snap = facts.snapshot();
    EXPECT_EQ(snap.tokens, c.tokens);
    EXPECT_EQ(snap.tokens_complete, c.complete);
  }
}

TEST(CallFacts, CopiesShareTheCounts) {
  CallFacts facts = CallFacts::make();
  CallFacts copy = facts;
  copy.cache_answer();
  facts.cache_answer();
  copy.finished_records(3);
  facts.finished_records(4);
  // The copy names its model first, so "zil-7" is kept and "zil-8" is ignored.
  copy.answered_by("zil-7");
  facts.answered_by("zil-8");
  const FactsSnapshot snap = facts.snapshot();
  EXPECT_EQ(snap.cache_answers, 2u);
  EXPECT_EQ(snap.finished_records, 7u);
  EXPECT_EQ(snap.model, "zil-7");
  EXPECT_EQ(snap.requests_sent, 0u);
  EXPECT_FALSE(snap.tokens);
}

// Traced: 1500ms passes before the first snapshot; 500ms more passes before finish(), freezing 2s;
// the later 7s and the second finish() change nothing.
TEST(CallFacts, FirstFinishFreezesTheElapsedTime) {
  test::ScriptedClock clock;
  CallFacts facts = CallFacts::make(clock);
  clock.advance(1500ms);
  EXPECT_EQ(facts.snapshot().elapsed, 1500ms);
  clock.advance(500ms);
  facts.finish();
  clock.advance(7s);
  facts.finish();
  facts.sent();  // counting goes on after the finish
  const FactsSnapshot snap = facts.snapshot();
  EXPECT_EQ(snap.elapsed, 2s);
  EXPECT_EQ(snap.requests_sent, 1u);
}

TEST(CallFacts, ConcurrentAddsAreAllCounted) {
  test::with_watchdog([] {
    CallFacts facts = CallFacts::make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Each thread captures a copy of the handle, and all copies share one state. Eight threads
      // doing 1000 rounds give 8000 sends and replies, with sums of 2×8000 input and 1×8000 output
      // tokens.
      threads.emplace_back([facts] {
        for (int i = 0; i < 1000; ++i) {
          facts.sent();
          facts.live_reply(Tokens{2, 1});
        }
      });
    }
    for (auto& t : threads) t.join();
    const FactsSnapshot snap = facts.snapshot();
    EXPECT_EQ(snap.requests_sent, 8000u);
    EXPECT_EQ(snap.tokens, (Tokens{16000, 8000}));
    EXPECT_TRUE(snap.tokens_complete);
  });
}

}  // namespace
}  // namespace velquorin::engine::call_facts
