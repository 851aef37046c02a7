#include "engine/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "engine/workers.h"
#include "testing/scripted_clock.h"
#include "testing/watchdog.h"

namespace velquorin::engine {
namespace {

using namespace std::chrono_literals;
using test::ScriptedClock;

// What a stop test came to, for comparing in tables.
enum class Outcome { Go, Cancelled, Deadline };

template <class T>
Outcome outcome_of(const std::expected<T, error::Error>& r) {
  if (r) return Outcome::Go;
  const error::Error& e = r.error();
  if (e.get<error::Cancelled>()) return Outcome::Cancelled;
  if (e.get<error::Deadline>()) return Outcome::Deadline;
  ADD_FAILURE() << "unexpected error kind";
  return Outcome::Go;
}

clock::Duration total(const std::vector<clock::Duration>& slices) {
  return std::accumulate(slices.begin(), slices.end(), clock::Duration::zero());
}

bool all_within_a_slice(const std::vector<clock::Duration>& slices) {
  for (auto s : slices) {
    if (s > 50ms || s <= 0ns) return false;
  }
  return true;
}

TEST(Cancel, ADefaultHandleNeverStopsAndWaitsInSlices) {
  ScriptedClock clock;
  Cancel cancel;
  cancel.set_clock(clock);
  auto r = cancel.stop_or_remaining();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(cancel.stop_between_sends());
  ASSERT_TRUE(cancel.wait(120ms));
  EXPECT_EQ(clock.slices(), (std::vector<clock::Duration>{50ms, 50ms, 20ms}));
}

TEST(Cancel, AWaitOfZeroTestsOnceAndDoesNotSleep) {
  ScriptedClock clock;
  Cancel cancel;
  cancel.set_clock(clock);
  EXPECT_TRUE(cancel.wait(0ns));
  cancel.stop();
  EXPECT_EQ(outcome_of(cancel.wait(0ns)), Outcome::Cancelled);
  EXPECT_TRUE(clock.slices().empty());
}

TEST(Cancel, FlagsWinOverTheInterruptWhichWinsOverTheDeadline) {
  struct Case {
    const char* name;
    bool own, parent, interrupt, passed;
    Outcome outcome;
    bool own_after;
  };
  const Case cases[] = {
      {"nothing set", false, false, false, false, Outcome::Go, false},
      {"own flag and passed deadline", true, false, false, true, Outcome::Cancelled, true},
      {"parent flag only: own flag untouched", false, true, false, false, Outcome::Cancelled,
       false},
      {"interrupt sets the own flag", false, false, true, true, Outcome::Cancelled, true},
      {"passed deadline only", false, false, false, true, Outcome::Deadline, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    auto parent = std::make_shared<std::atomic<bool>>(c.parent);
    int checks = 0;
    const std::function<bool()> check = [&] {
      ++checks;
      return c.interrupt;
    };
    Cancel base;
    base.set_clock(clock);
    base.set_parent(parent);
    base.set_deadline_in(1s);
    if (c.passed) clock.advance(1s);
    if (c.own) base.stop();
    const Cancel cancel = base.with_check(check);
    EXPECT_EQ(outcome_of(cancel.stop_or_remaining()), c.outcome);
    // A copy without the check sees only the flags.
    Cancel plain = base;
    plain.set_parent(nullptr);
    EXPECT_EQ(outcome_of(plain.remaining_without_check()),
              c.own_after ? Outcome::Cancelled : (c.passed ? Outcome::Deadline : Outcome::Go));
    EXPECT_EQ(checks, (c.own || c.parent) ? 0 : 1);
  }
}

TEST(Cancel, TheRemainingTimeIsWhatIsLeftOfTheDeadline) {
  ScriptedClock clock;
  Cancel cancel;
  cancel.set_clock(clock);
  cancel.set_deadline_in(2500ms);
  clock.advance(1s);
  auto r = cancel.stop_or_remaining();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 1500ms);
  clock.advance(1500ms);
  auto passed = cancel.stop_or_remaining();
  ASSERT_FALSE(passed);
  ASSERT_TRUE(passed.error().get<error::Deadline>());
  EXPECT_EQ(passed.error().get<error::Deadline>()->budget, (error::Budget{2, 500'000'000}));
}

TEST(Cancel, TheCheckRunsOnlyOnItsThreadAndStopsEveryCopy) {
  test::with_watchdog([] {
    std::atomic<int> checks{0};
    const std::function<bool()> check = [&] {
      ++checks;
      return true;
    };
    Cancel base;
    const Cancel checked = base.with_check(check);
    std::thread other([&] {
      EXPECT_TRUE(checked.stop_or_remaining());
      EXPECT_TRUE(checked.stop_between_sends());
    });
    other.join();
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(outcome_of(checked.stop_or_remaining()), Outcome::Cancelled);
    EXPECT_EQ(checks, 1);
    std::thread after([&] {
      EXPECT_EQ(outcome_of(base.stop_or_remaining()), Outcome::Cancelled);
      EXPECT_EQ(outcome_of(checked.remaining_without_check()), Outcome::Cancelled);
    });
    after.join();
  });
}

TEST(Cancel, TheCheckRunsAtDepthZero) {
  std::size_t seen = 99;
  const std::function<bool()> check = [&] {
    seen = workers::DIAGNOSTIC_DEPTH;
    return false;
  };
  const Cancel cancel = Cancel().with_check(check);
  workers::with_engine_diagnostics([&] {
    EXPECT_TRUE(cancel.stop_or_remaining());
    EXPECT_EQ(workers::DIAGNOSTIC_DEPTH, 1u);
  });
  EXPECT_EQ(seen, 0u);
}

TEST(Cancel, BetweenSendsTheCheckWaitsForRequestsInFlight) {
  int checks = 0;
  const std::function<bool()> interrupt = [&] {
    ++checks;
    return true;
  };
  Cancel base;
  base.in_flight() = 3;
  const Cancel scheduler = base.with_check(interrupt);
  EXPECT_EQ(scheduler.in_flight().load(), 0u);
  scheduler.in_flight() += 1;  // a request sent with a copy of this handle
  const Cancel poster_copy = scheduler;
  EXPECT_TRUE(scheduler.stop_between_sends());
  EXPECT_EQ(checks, 0);
  poster_copy.in_flight() -= 1;
  EXPECT_EQ(outcome_of(scheduler.stop_between_sends()), Outcome::Cancelled);
  EXPECT_EQ(checks, 1);
  // The stop reached the source handle too.
  EXPECT_EQ(outcome_of(base.stop_or_remaining()), Outcome::Cancelled);
}

TEST(Cancel, BetweenSendsWithRequestsInFlightStillSeesFlagsAndDeadline) {
  ScriptedClock clock;
  Cancel cancel;
  cancel.set_clock(clock);
  cancel.set_deadline_in(1s);
  cancel.in_flight() = 1;
  EXPECT_TRUE(cancel.stop_between_sends());
  clock.advance(1s);
  EXPECT_EQ(outcome_of(cancel.stop_between_sends()), Outcome::Deadline);
  cancel.stop();
  EXPECT_EQ(outcome_of(cancel.stop_between_sends()), Outcome::Cancelled);
}

TEST(Cancel, AWaitNeverSleepsPastTheDeadline) {
  struct Case {
    const char* name;
    clock::Duration deadline, wait;
    Outcome outcome;
    clock::Duration slept;
  };
  const Case cases[] = {
      {"deadline inside the wait", 2s, 10s, Outcome::Deadline, 2s},
      {"deadline between two slices", 130ms, 1s, Outcome::Deadline, 130ms},
      {"deadline after the wait", 10s, 2s, Outcome::Go, 2s},
      {"deadline exactly at the wait's end", 120ms, 120ms, Outcome::Deadline, 120ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    Cancel cancel;
    cancel.set_clock(clock);
    cancel.set_deadline_in(c.deadline);
    EXPECT_EQ(outcome_of(cancel.wait(c.wait)), c.outcome);
    EXPECT_EQ(total(clock.slices()), c.slept);
    EXPECT_TRUE(all_within_a_slice(clock.slices()));
  }
}

TEST(Cancel, AStopDuringAWaitEndsItWithinOneSlice) {
  ScriptedClock clock;
  Cancel cancel;
  cancel.set_clock(clock);
  int slept = 0;
  clock.on_sleep([&](clock::Duration) {
    if (++slept == 3) cancel.stop();
  });
  EXPECT_EQ(outcome_of(cancel.wait(10s)), Outcome::Cancelled);
  EXPECT_EQ(clock.slices().size(), 3u);
}

TEST(Cancel, ARealWaitIsWokenByAnotherThreadsStop) {
  test::with_watchdog([] {
    Cancel cancel;
    test::Event waiting;
    std::thread stopper([&] {
      waiting.wait_for(5s);
      cancel.stop();
    });
    waiting.set();
    EXPECT_EQ(outcome_of(cancel.wait(std::chrono::hours(1))), Outcome::Cancelled);
    stopper.join();
  });
}

TEST(Cancel, CopiesShareCountersAndFacts) {
  Cancel cancel;
  cancel.set_call_facts(call_facts::CallFacts::make());
  const Cancel copy = cancel.clone();
  EXPECT_EQ(cancel.next_attempt(), 1u);
  EXPECT_EQ(copy.next_attempt(), 2u);
  EXPECT_FALSE(cancel.sent_in_call());
  copy.mark_sent();
  EXPECT_TRUE(cancel.sent_in_call());
  copy.answered_by("zil-7");
  copy.cache_answer();
  cancel.finished_records(2);
  const auto snap = cancel.call_facts()->snapshot();
  EXPECT_EQ(snap.model, "zil-7");
  EXPECT_EQ(snap.cache_answers, 1u);
  EXPECT_EQ(snap.finished_records, 2u);
  // Without facts the forwards do nothing.
  Cancel bare;
  bare.answered_by("zil-7");
  bare.cache_answer();
  EXPECT_FALSE(bare.call_facts());
}

TEST(Cancel, ADeadlinePastTheClocksRangeIsNoDeadline) {
  Cancel cancel;
  cancel.set_deadline_in(clock::Duration::max());
  EXPECT_FALSE(cancel.deadline());
  auto r = cancel.stop_or_remaining();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace velquorin::engine
