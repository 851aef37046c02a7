#include "engine/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/host_lock.h"
#include "testing/scripted_clock.h"
#include "testing/watchdog.h"

namespace velquorin::engine::limits {
namespace {

using namespace std::chrono_literals;
using test::await_true;
using test::Event;
using test::run_in_child;
using test::ScriptedClock;
using test::with_watchdog;

constexpr std::string_view kUrl = "https://api.example.test/v1/ask";

TEST(Limits, TheFirstThrottleFixesTheWidthForGood) {
  struct Step {
    std::optional<std::uint8_t> throttle;
    std::uint8_t width;
    bool clash;
  };
  struct Case {
    const char* name;
    std::vector<Step> engines;
  };
  const Case cases[] = {
      {"no throttle: 4, nothing fixed, then 8 fixes 8",
       {{std::nullopt, 4, false}, {std::nullopt, 4, false}, {8, 8, false}, {std::nullopt, 8, false}}},
      {"2 then 3 clashes with 2", {{2, 2, false}, {3, 2, true}, {2, 2, false}}},
      {"a throttle of 4 still fixes 4", {{4, 4, false}, {8, 4, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Widths widths;
    for (const Step& s : c.engines) {
      const Widths::Selected got = widths.select(s.throttle);
      EXPECT_EQ(got.width, s.width);
      EXPECT_EQ(got.clash, s.clash);
    }
  }
}

// The slice is stretched in the waits below: a give-back or a fixing of the
// width that forgot to wake the waiters leaves them stuck (the watchdog
// fails the test) instead of letting the 50 ms poll hide it.
constexpr auto kNoPoll = std::chrono::hours(1);

TEST(Limits, PermitsStopAtTheWidthAndComeBackWhenDropped) {
  with_watchdog([] {
    Widths widths;
    widths.sleeps().stretch(kNoPoll);
    widths.select(2);
    const StopToken stop;
    auto a = widths.acquire(stop);
    auto b = widths.acquire(stop);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(widths.in_use(), 2u);
    std::atomic<bool> got_third{false};
    const std::uint64_t slept = widths.sleeps().count();
    std::thread third([&] {
      auto c = widths.acquire(stop);
      EXPECT_TRUE(c);
      got_third = true;
    });
    // Asleep: it has asked under the lock and been refused.
    ASSERT_TRUE(await_true([&] { return widths.sleeps().count() > slept; }));
    EXPECT_FALSE(got_third);
    { auto gone = std::move(*a); }
    third.join();
    EXPECT_TRUE(got_third);
    EXPECT_EQ(widths.in_use(), 1u);  // b is still held; c was dropped
  });
}

TEST(Limits, FixingAWiderWidthWakesWaiters) {
  with_watchdog([] {
    Widths widths;
    widths.sleeps().stretch(kNoPoll);
    const StopToken stop;
    std::vector<Permit> held;
    for (int i = 0; i < kDefaultWidth; ++i) held.push_back(std::move(*widths.acquire(stop)));
    std::atomic<bool> got_fifth{false};
    std::thread fifth([&] {
      auto p = widths.acquire(stop);
      EXPECT_TRUE(p);
      got_fifth = true;
    });
    ASSERT_TRUE(await_true([&] { return widths.sleeps().count() > 0; }));
    EXPECT_FALSE(got_fifth);
    widths.select(8);
    fifth.join();
    EXPECT_TRUE(got_fifth);
    EXPECT_EQ(widths.in_use(), 4u);
  });
}

TEST(Limits, AWaitForAPermitEndsOnAStopOrTheDeadline) {
  with_watchdog([] {
    Widths widths;
    widths.select(1);
    auto held = widths.acquire(StopToken());
    ASSERT_TRUE(held);
    {
      StopToken stop;
      stop.stop();
      EXPECT_EQ(widths.acquire(stop).error(), error::Error(error::Cancelled{}));
    }
    {
      StopToken stop;
      const std::uint64_t slept = widths.sleeps().count();
      std::thread stopper([&] {
        // A stop wakes nobody: the waiter sees it at the end of its slice.
        EXPECT_TRUE(await_true([&] { return widths.sleeps().count() > slept; }));
        stop.stop();
      });
      auto r = widths.acquire(stop);
      stopper.join();
      EXPECT_EQ(r.error(), error::Error(error::Cancelled{}));
    }
    {
      ScriptedClock clock;
      StopToken stop;
      stop.set_clock(clock);
      stop.set_deadline_in(1500ms);
      std::optional<std::expected<Permit, error::Error>> r;
      const std::uint64_t slept = widths.sleeps().count();
      std::thread waiter([&] { r.emplace(widths.acquire(stop)); });
      ASSERT_TRUE(await_true([&] { return widths.sleeps().count() > slept; }));
      clock.advance(1500ms);
      waiter.join();
      ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error(), error::Error(error::Deadline{error::Budget{1, 500'000'000}}));
    }
    EXPECT_EQ(widths.in_use(), 1u);
  });
}

// The host check may wait for the host's own lock (Python's GIL), and the
// thread that holds it may itself be waiting for a permit. A check asked
// under the width mutex deadlocks the two: the holder can never take the
// mutex to wait, so it never sleeps and never lets go. In a child, so that
// such a deadlock fails after the time-out instead of hanging the tests.
TEST(Limits, AHostCheckWaitingForTheHostsLockDoesNotBlockAPermitWaiter) {
  constexpr int kDeadlocked = 99;
  const int code = run_in_child([] {
    Widths widths;
    widths.select(1);
    auto held = widths.acquire(StopToken());
    CHILD_CHECK(held);
    test::HostLockRace race(
        // Waits for a permit while holding the host's lock.
        [&] {
          if (!widths.acquire(StopToken())) _exit(1);
        },
        [&](std::function<bool()> check) {
          if (!widths.acquire(StopToken().with_check(std::move(check)))) _exit(2);
        });
    // The host thread sleeps only if it could take the width mutex.
    if (!await_true([&] { return widths.sleeps().count() > 0; })) _exit(kDeadlocked);
    { auto given_back = std::move(*held); }
    race.join();
    CHILD_CHECK(race.checks() >= 1);
    CHILD_CHECK(widths.in_use() == 0);
    return 0;
  });
  EXPECT_EQ(code, 0) << (code == kDeadlocked ? "the check ran under the width mutex" : "");
}

TEST(Limits, ReleaseClosingGivesThePermitBackAndClosesTheGate) {
  ScriptedClock clock;
  Limits limits(clock);
  limits.widths.select(1);
  auto permit = limits.widths.acquire(StopToken());
  ASSERT_TRUE(permit);
  permit->release_closing(limits.gates, kUrl, 3s, 429);
  EXPECT_FALSE(permit->armed());
  EXPECT_EQ(limits.widths.in_use(), 0u);
  EXPECT_EQ(limits.gates.gate(kUrl),
            (backoff::Gate{clock.now() + 3s, backoff::RetryAfter{clock.now() + 3s, 429}}));
  { auto dropped = std::move(*permit); }  // disarmed: gives nothing back twice
  EXPECT_EQ(limits.widths.in_use(), 0u);
  auto next = limits.widths.acquire(StopToken());
  ASSERT_TRUE(next);
  EXPECT_EQ(limits.widths.in_use(), 1u);
}

// Requests that take permits, close gates on the way back and wait at the
// gates all at once: the width-then-gates order must not deadlock and the
// permits must all come back.
TEST(Limits, PermitsAndGatesUnderLoadEndWithEveryPermitBack) {
  with_watchdog([] {
    Limits limits;
    limits.widths.select(3);
    std::vector<std::thread> posters;
    std::atomic<int> sent{0};
    for (int t = 0; t < 6; ++t) {
      posters.emplace_back([&, t] {
        const StopToken stop;
        for (int i = 0; i < 50; ++i) {
          const auto deadline = clock::steady().now() + 2ms;
          ASSERT_TRUE(limits.gates.wait(kUrl, deadline, 2ms, stop));
          auto permit = limits.widths.acquire(stop);
          ASSERT_TRUE(permit);
          ASSERT_LE(limits.widths.in_use(), 3u);
          if (limits.gates.closed_again(kUrl, deadline)) continue;  // drops the permit
          ++sent;
          if ((i + t) % 3 == 0) permit->release_closing(limits.gates, kUrl, 100us, std::nullopt);
        }
      });
    }
    for (auto& p : posters) p.join();
    EXPECT_GT(sent, 0);
    EXPECT_EQ(limits.widths.in_use(), 0u);
  });
}

TEST(Limits, TheProcessLimitsAreRebuiltInAForkedChild) {
  // Process-wide state: every check runs in a child of its own.
  const int code = run_in_child([] {
    const StopToken stop;
    auto limits = process_limits(stop);
    CHILD_CHECK(limits);
    CHILD_CHECK((*limits)->widths.select(std::nullopt).width == 4);
    CHILD_CHECK(!(*limits)->widths.select(8).clash);
    auto again = process_limits(stop);
    CHILD_CHECK(again && again->get() == limits->get());
    CHILD_CHECK((*again)->widths.select(3).clash);
    CHILD_CHECK((*again)->widths.select(std::nullopt).width == 8);
    auto budget_count = budget::count_of(*(*limits)->budget);
    budget_count->requests = 5;
    const int grandchild = run_in_child([&] {
      auto fresh = process_limits(stop);
      CHILD_CHECK(fresh && fresh->get() != limits->get());
      // The width is not fixed in the new process, and the budget is new.
      CHILD_CHECK((*fresh)->widths.select(std::nullopt).width == 4);
      CHILD_CHECK(!(*fresh)->widths.select(2).clash);
      CHILD_CHECK(budget::count_of(*(*fresh)->budget)->requests == 0);
      return 0;
    });
    CHILD_CHECK(grandchild == 0);
    CHILD_CHECK((*limits)->widths.width_in_force() == 8);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velquorin::engine::limits
