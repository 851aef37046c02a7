/*
 * Checks StopToken against a scripted clock that records each sleep slice, covering how the
 * token's own flag, a parent flag, an installed interrupt check and a deadline combine into a Go,
 * Cancelled or Deadline result. A token made by with_check runs its check only when that token, or
 * a token moved from it, is asked on the installing thread. Clones and other threads never run it.
 * A check that returns true sets the own flag, which the clones and the source token share. Waits
 * sleep in slices of at most 50 ms and never past the deadline. stop_between_sends skips the check
 * while the in_flight counter is above zero and calls the drain instead, but it still reports the
 * flags and the deadline.
 */
#include "engine/stop_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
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

// Turns a result into an Outcome so table rows can compare it. An error of any other kind fails
// the test but yields Go, so the loop goes on.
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

// A slice counts only if it lies in (0, 50 ms]; a zero-length slice fails too.
bool all_within_a_slice(const std::vector<clock::Duration>& slices) {
  for (auto s : slices) {
    if (s > 50ms || s <= 0ns) return false;
  }
  return true;
}

TEST(StopToken, ADefaultTokenNeverStopsAndWaitsInSlices) {
  ScriptedClock clock;
  StopToken stop;
  stop.set_clock(clock);
  auto r = stop.stop_or_remaining();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(stop.stop_between_sends());
  ASSERT_TRUE(stop.wait(120ms));
  // The 120 ms wait is split into 50 ms slices: 50, then 50, then the 20 ms left over.
  EXPECT_EQ(clock.slices(), (std::vector<clock::Duration>{50ms, 50ms, 20ms}));
}

TEST(StopToken, AWaitOfZeroTestsOnceAndDoesNotSleep) {
  ScriptedClock clock;
  StopToken stop;
  stop.set_clock(clock);
  // A zero wait still tests the flags once, so after stop() it gives Cancelled; neither wait
  // records a slice.
  EXPECT_TRUE(stop.wait(0ns));
  stop.stop();
  EXPECT_EQ(outcome_of(stop.wait(0ns)), Outcome::Cancelled);
  EXPECT_TRUE(clock.slices().empty());
}

TEST(StopToken, FlagsWinOverTheInterruptWhichWinsOverTheDeadline) {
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
    // Counts calls so the table can show that the check is skipped whenever a flag already
    // decides.
    const std::function<bool()> check = [&] {
      ++checks;
      return c.interrupt;
    };
    StopToken base;
    base.set_clock(clock);
    base.set_parent(parent);
    base.set_deadline_in(1s);
    // Advancing exactly 1 s puts now at the deadline, which already counts as passed.
    if (c.passed) clock.advance(1s);
    if (c.own) base.stop();
    const StopToken stop = base.with_check(check);
    EXPECT_EQ(outcome_of(stop.stop_or_remaining()), c.outcome);
    // A copy without the check sees only the flags.
    StopToken plain = base.clone();
    // Without the parent, the clone sees only the own flag and the deadline. The "parent flag
    // only" row shows that the parent never sets the own flag.
    plain.set_parent(nullptr);
    EXPECT_EQ(outcome_of(plain.remaining_without_check()),
              c.own_after ? Outcome::Cancelled : (c.passed ? Outcome::Deadline : Outcome::Go));
    // The check runs once when neither flag is set, even with a passed deadline. In the interrupt
    // row it beats the deadline and gives Cancelled.
    EXPECT_EQ(checks, (c.own || c.parent) ? 0 : 1);
  }
}

TEST(StopToken, TheRemainingTimeIsWhatIsLeftOfTheDeadline) {
  ScriptedClock clock;
  StopToken stop;
  stop.set_clock(clock);
  stop.set_deadline_in(2500ms);
  clock.advance(1s);
  auto r = stop.stop_or_remaining();
  ASSERT_TRUE(r && *r);
  // 2500 ms minus the 1 s advanced leaves 1500 ms.
  EXPECT_EQ(**r, 1500ms);
  clock.advance(1500ms);
  auto passed = stop.stop_or_remaining();
  ASSERT_FALSE(passed);
  ASSERT_TRUE(passed.error().get<error::Deadline>());
  // The budget reports the full 2.5 s deadline as 2 seconds plus 500,000,000 nanoseconds.
  EXPECT_EQ(passed.error().get<error::Deadline>()->budget, (error::Budget{2, 500'000'000}));
}

// Every way a token reaches code other than its installer's own use: a
// worker asking it by reference, a clone on the installing thread, a clone
// made and asked on a worker. None of them may call into the host.
TEST(StopToken, TheCheckRunsOnlyForItsInstallerOnItsThread) {
  test::with_watchdog([] {
    std::atomic<int> checks{0};
    StopToken base;
    const StopToken checked = base.with_check([&] {
      ++checks;
      return false;
    });
    const auto ask_all = [](const StopToken& t) {
      EXPECT_TRUE(t.stop_or_remaining());
      EXPECT_TRUE(t.stop_between_sends());
      EXPECT_TRUE(t.wait(0ns));
    };
    // The three ways to reach the check: by reference on a worker, as a clone on this thread, and
    // as a clone made on a worker. None of them runs the check.
    std::thread by_reference([&] { ask_all(checked); });
    by_reference.join();
    ask_all(checked.clone());
    std::thread cloned_on_worker([&] { ask_all(checked.clone()); });
    cloned_on_worker.join();
    EXPECT_EQ(checks, 0);
    // The installer's own token, also once moved, on the installing thread.
    StopToken moved = checked.with_check([&] {
      ++checks;
      return true;
    });
    // The move keeps the check with the new token, yet asking by reference from a worker still
    // does not run it.
    const StopToken owner = std::move(moved);
    std::thread moved_by_reference([&] { ask_all(owner); });
    moved_by_reference.join();
    EXPECT_EQ(checks, 0);
    // Here the installer's token is asked on its own thread, so the check runs once and returns
    // true.
    EXPECT_EQ(outcome_of(owner.stop_or_remaining()), Outcome::Cancelled);
    EXPECT_EQ(checks, 1);
    // The interrupt set the shared flag: every clone on every thread stops.
    std::thread after([&] {
      // base was never given the check, but it shares the flag that the interrupt set.
      EXPECT_EQ(outcome_of(base.stop_or_remaining()), Outcome::Cancelled);
      EXPECT_EQ(outcome_of(checked.clone().remaining_without_check()), Outcome::Cancelled);
    });
    after.join();
  });
}

// Thread ids are reused once a thread has ended (glibc hands the next thread
// the same one at once); the check must not pass to such a thread.
TEST(StopToken, TheCheckOfAnEndedThreadNeverRunsOnALaterOne) {
  test::with_watchdog([] {
    std::atomic<int> checks{0};
    std::optional<StopToken> checked;
    std::thread::id installer;
    std::thread install([&] {
      installer = std::this_thread::get_id();
      checked.emplace(StopToken().with_check([&] {
        ++checks;
        return true;
      }));
    });
    install.join();
    int same_id = 0;
    for (int i = 0; i < 20; ++i) {
      std::thread later([&] {
        // Thread ids may repeat, so same_id is only recorded as a property, never asserted.
        if (std::this_thread::get_id() == installer) ++same_id;
        EXPECT_TRUE(checked->stop_or_remaining());
      });
      later.join();
    }
    EXPECT_EQ(checks, 0);
    RecordProperty("later threads with the installer's id", same_id);
  });
}

TEST(StopToken, TheCheckRunsAtDepthZero) {
  // 99 is a sentinel, so the check must overwrite it.
  std::size_t seen = 99;
  const std::function<bool()> check = [&] {
    seen = workers::DIAGNOSTIC_DEPTH;
    return false;
  };
  const StopToken stop = StopToken().with_check(check);
  workers::with_engine_diagnostics([&] {
    // Diagnostics are at depth 1 here, yet the check saw 0, so the depth is zero while the check
    // runs.
    EXPECT_TRUE(stop.stop_or_remaining());
    EXPECT_EQ(workers::DIAGNOSTIC_DEPTH, 1u);
  });
  EXPECT_EQ(seen, 0u);
}

TEST(StopToken, BetweenSendsTheCheckWaitsForRequestsInFlight) {
  int checks = 0;
  const std::function<bool()> interrupt = [&] {
    ++checks;
    return true;
  };
  StopToken base;
  base.in_flight() = 3;
  const StopToken scheduler = base.with_check(interrupt);
  // with_check starts a fresh counter at 0 and does not carry over base's 3.
  EXPECT_EQ(scheduler.in_flight().load(), 0u);
  scheduler.in_flight() += 1;  // a request sent with a clone of this token
  // The clone shares the counter, so poster_copy's decrement below also lowers scheduler's.
  const StopToken poster_copy = scheduler.clone();
  // With one request in flight the check is skipped and the call goes on.
  EXPECT_TRUE(scheduler.stop_between_sends());
  EXPECT_EQ(checks, 0);
  poster_copy.in_flight() -= 1;
  // The counter is back to 0, so the check runs and its true result cancels.
  EXPECT_EQ(outcome_of(scheduler.stop_between_sends()), Outcome::Cancelled);
  EXPECT_EQ(checks, 1);
  // The stop reached the source token too.
  EXPECT_EQ(outcome_of(base.stop_or_remaining()), Outcome::Cancelled);
}

// The drain keeps the host's queues moving while requests are in flight
// (their senders may wait for room), on the installing thread alone.
TEST(StopToken, BetweenSendsTheDrainRunsWhileRequestsAreInFlight) {
  int checks = 0, drains = 0;
  const StopToken scheduler = StopToken().with_check(
      [&] {
        ++checks;
        return false;
      },
      [&] { ++drains; });
  scheduler.in_flight() += 1;
  EXPECT_TRUE(scheduler.stop_between_sends());
  EXPECT_EQ(checks, 0);
  // The drain runs in place of the check while a request is in flight. A direct drain() call on
  // this thread runs it again.
  EXPECT_EQ(drains, 1);
  scheduler.drain();
  EXPECT_EQ(drains, 2);
  std::thread([&] {
    // On another thread neither the drain nor the check runs, so both counts stay unchanged.
    scheduler.drain();
    EXPECT_TRUE(scheduler.stop_between_sends());
  }).join();
  EXPECT_EQ(drains, 2) << "the drain ran on another thread";
  EXPECT_EQ(checks, 0);
}

TEST(StopToken, BetweenSendsWithRequestsInFlightStillSeesFlagsAndDeadline) {
  ScriptedClock clock;
  StopToken stop;
  stop.set_clock(clock);
  stop.set_deadline_in(1s);
  stop.in_flight() = 1;
  EXPECT_TRUE(stop.stop_between_sends());
  clock.advance(1s);
  EXPECT_EQ(outcome_of(stop.stop_between_sends()), Outcome::Deadline);
  stop.stop();
  // A set flag beats a passed deadline, even with requests in flight.
  EXPECT_EQ(outcome_of(stop.stop_between_sends()), Outcome::Cancelled);
}

TEST(StopToken, AWaitNeverSleepsPastTheDeadline) {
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
    StopToken stop;
    stop.set_clock(clock);
    stop.set_deadline_in(c.deadline);
    EXPECT_EQ(outcome_of(stop.wait(c.wait)), c.outcome);
    EXPECT_EQ(total(clock.slices()), c.slept);
    EXPECT_TRUE(all_within_a_slice(clock.slices()));
  }
}

TEST(StopToken, AStopDuringAWaitEndsItWithinOneSlice) {
  ScriptedClock clock;
  StopToken stop;
  stop.set_clock(clock);
  int slept = 0;
  clock.on_sleep([&](clock::Duration) {
    // The stop lands after the third sleep, so the wait ends before taking a fourth slice.
    if (++slept == 3) stop.stop();
  });
  EXPECT_EQ(outcome_of(stop.wait(10s)), Outcome::Cancelled);
  EXPECT_EQ(clock.slices().size(), 3u);
}

TEST(StopToken, ARealWaitIsWokenByAnotherThreadsStop) {
  test::with_watchdog([] {
    StopToken stop;
    test::Event waiting;
    std::thread stopper([&] {
      // Whether the stop lands before or during the hour-long wait, the wait gives Cancelled; the
      // watchdog bounds the test.
      waiting.wait_for(5s);
      stop.stop();
    });
    waiting.set();
    EXPECT_EQ(outcome_of(stop.wait(std::chrono::hours(1))), Outcome::Cancelled);
    stopper.join();
  });
}

TEST(StopToken, ADeadlinePastTheClocksRangeIsNoDeadline) {
  StopToken stop;
  // A duration this large cannot be added to the clock's now, so no deadline is set at all.
  stop.set_deadline_in(clock::Duration::max());
  EXPECT_FALSE(stop.deadline());
  auto r = stop.stop_or_remaining();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace velquorin::engine
