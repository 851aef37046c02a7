/*
 * Tests that a clone shares the stop flag, the in-flight count, the attempt counter, the sent flag
 * and the call's facts with its source. It also tests that with_check keeps the context but starts
 * its own in-flight count at zero. The host check runs only on the thread that made that handle,
 * and its answer of true stops the whole call.
 */
#include "engine/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/watchdog.h"

namespace velquorin::engine {
namespace {

TEST(Cancel, ClonesShareTheTokensFlagsAndTheContextsCountersAndFacts) {
  Cancel cancel;
  cancel.context().set_call_facts(call_facts::CallFacts::make());
  const Cancel copy = cancel.clone();
  // Both handles share one attempt counter, so the original's first call gets 1 and the copy's
  // call gets 2.
  EXPECT_EQ(cancel.context().next_attempt(), 1u);
  EXPECT_EQ(copy.context().next_attempt(), 2u);
  EXPECT_FALSE(cancel.context().sent_in_call());
  copy.context().mark_sent();
  EXPECT_TRUE(cancel.context().sent_in_call());
  copy.answered_by("zil-7");
  copy.cache_answer();
  cancel.finished_records(2);
  const auto snap = cancel.context().call_facts()->snapshot();
  EXPECT_EQ(snap.model, "zil-7");
  EXPECT_EQ(snap.cache_answers, 1u);
  EXPECT_EQ(snap.finished_records, 2u);
  copy.token().in_flight() += 1;
  EXPECT_EQ(cancel.token().in_flight().load(), 1u);
  copy.stop();
  // Stopping through the copy sets the shared flag, so the original's test now fails with
  // Cancelled.
  EXPECT_FALSE(cancel.stop_or_remaining());
  // Without facts the forwards do nothing.
  Cancel bare;
  bare.answered_by("zil-7");
  bare.cache_answer();
  EXPECT_FALSE(bare.context().call_facts());
}

TEST(Cancel, WithCheckKeepsTheContextAndCountsItsOwnRequestsInFlight) {
  test::with_watchdog([] {
    Cancel cancel;
    cancel.context().set_call_facts(call_facts::CallFacts::make());
    cancel.token().in_flight() = 2;
    std::atomic<int> checks{0};
    const Cancel scheduler = cancel.with_check([&] {
      ++checks;
      return true;
    });
    EXPECT_EQ(scheduler.token().in_flight().load(), 0u);
    ASSERT_TRUE(scheduler.context().call_facts());
    scheduler.cache_answer();
    EXPECT_EQ(cancel.context().call_facts()->snapshot().cache_answers, 1u);
    // A request's clone, asked on its worker: the check stays home.
    std::thread worker([&] { EXPECT_TRUE(scheduler.clone().stop_or_remaining()); });
    worker.join();
    EXPECT_EQ(checks, 0);
    // On its own thread the check runs once, returns true and so stops the call.
    EXPECT_FALSE(scheduler.stop_or_remaining());
    EXPECT_EQ(checks, 1);
    // Because the check's true answer set the shared stop flag, the original fails even without
    // running any check.
    EXPECT_FALSE(cancel.remaining_without_check());
  });
}

}  // namespace
}  // namespace velquorin::engine
