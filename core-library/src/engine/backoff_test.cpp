#include "engine/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <thread>

#include "testing/child.h"
#include "testing/host_lock.h"
#include "testing/scripted_clock.h"
#include "testing/watchdog.h"

namespace velquorin::engine::backoff {
namespace {

using namespace std::chrono_literals;
using test::Event;
using test::ScriptedClock;
using test::with_watchdog;

constexpr std::string_view kUrl = "https://api.example.test/v1/ask";

StopToken on(const ScriptedClock& clock) {
  StopToken stop;
  stop.set_clock(clock);
  return stop;
}

// Returns once a gate waiter has gone to sleep twice more: the second of
// those sleeps began after this call, so its waiter saw whatever the test
// changed before calling.
bool slept_again(Gates& gates) {
  const std::uint64_t before = gates.sleeps().count();
  return test::await_true([&] { return gates.sleeps().count() >= before + 2; });
}

// A stretched slice: a close that forgot to wake the waiters leaves them
// stuck (the watchdog fails the test) instead of letting the poll hide it.
constexpr auto kNoPoll = std::chrono::hours(1);

TEST(Backoff, ClosesOnlyExtendAGate) {
  ScriptedClock clock;
  Gates gates(clock);
  const clock::Instant t0 = clock.now();
  gates.close(kUrl, 5s, std::nullopt);
  gates.close(kUrl, 1s, std::nullopt);
  EXPECT_EQ(gates.gate(kUrl), (Gate{t0 + 5s, std::nullopt}));
  clock.advance(1s);
  gates.close(kUrl, 6s, std::nullopt);
  EXPECT_EQ(gates.gate(kUrl)->closed_until, t0 + 7s);
  gates.close(kUrl, clock::Duration::max(), std::nullopt);
  EXPECT_EQ(gates.gate(kUrl)->closed_until, std::nullopt);  // without end
  gates.close(kUrl, 1s, std::nullopt);
  EXPECT_EQ(gates.gate(kUrl)->closed_until, std::nullopt);
  EXPECT_FALSE(gates.gate("https://other.example.test/v1/ask"));
}

TEST(Backoff, TheRetryAfterRecordKeepsTheLatestThenTheHighestStatus) {
  struct Close {
    clock::Duration wait;
    std::uint16_t status;
  };
  struct Case {
    const char* name;
    std::vector<Close> closes;
    std::optional<clock::Duration> until;  // from t0; absent: no end
    std::uint16_t status;
  };
  const Case cases[] = {
      {"same instant: 503 over 429", {{2s, 503}, {2s, 429}}, 2s, 503},
      {"same instant: 429 then 503", {{2s, 429}, {2s, 503}}, 2s, 503},
      {"a later instant wins whatever its status", {{2s, 503}, {3s, 429}}, 3s, 429},
      {"an earlier instant never replaces", {{3s, 429}, {2s, 503}}, 3s, 429},
      {"no end counts as the latest", {{clock::Duration::max(), 429}, {9s, 503}}, std::nullopt,
       429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    Gates gates(clock);
    const clock::Instant t0 = clock.now();
    for (const Close& close : c.closes) gates.close(kUrl, close.wait, close.status);
    const auto record = gates.gate(kUrl)->retry_after;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->until, c.until ? std::optional(t0 + *c.until) : std::nullopt);
    EXPECT_EQ(record->status, c.status);
  }
}

TEST(Backoff, APlainCloseLeavesTheRecordAlone) {
  ScriptedClock clock;
  Gates gates(clock);
  const clock::Instant t0 = clock.now();
  gates.close(kUrl, 2s, 429);
  gates.close(kUrl, 10s, std::nullopt);
  EXPECT_EQ(gates.gate(kUrl), (Gate{t0 + 10s, RetryAfter{t0 + 2s, 429}}));
}

TEST(Backoff, AnOpenOrMissingGateLetsARequestThrough) {
  ScriptedClock clock;
  Gates gates(clock);
  const StopToken stop = on(clock);
  EXPECT_TRUE(gates.wait(kUrl, clock.now() + 30s, 30s, stop));
  gates.close(kUrl, 1s, 503);
  clock.advance(1s);
  EXPECT_TRUE(gates.wait(kUrl, clock.now() + 30s, 30s, stop));
}

// Runs a gate wait on another thread and gives its result with the scripted
// instant at which it ended.
struct Waiter {
  std::expected<void, error::Error> result;
  clock::Instant ended;
};

TEST(Backoff, AClosedGateWithoutARecordHoldsARequestForAtMostTheCap) {
  with_watchdog([] {
    ScriptedClock clock;
    Gates gates(clock);
    const StopToken stop = on(clock);
    const clock::Instant t0 = clock.now();
    gates.close(kUrl, 10s, std::nullopt);
    Waiter w{{}, {}};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      w.result = gates.wait(kUrl, t0 + 4s, 4s, stop);
      w.ended = clock.now();
      done = true;
    });
    clock.advance(3999ms);
    ASSERT_TRUE(slept_again(gates));  // it saw the closed gate at t0 + 3999 ms
    EXPECT_FALSE(done);
    clock.advance(1ms);  // the engine timeout of 4 s is used up
    waiter.join();
    EXPECT_TRUE(w.result);
    EXPECT_GE(w.ended, t0 + 4s);
    // The gate itself is still closed.
    EXPECT_EQ(gates.gate(kUrl)->closed_until, t0 + 10s);
  });
}

TEST(Backoff, AGateOpeningEarlyLetsTheWaiterGo) {
  with_watchdog([] {
    ScriptedClock clock;
    Gates gates(clock);
    const StopToken stop = on(clock);
    const clock::Instant t0 = clock.now();
    gates.close(kUrl, 2s, 503);
    Waiter w{{}, {}};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      w.result = gates.wait(kUrl, t0 + 30s, 30s, stop);
      w.ended = clock.now();
      done = true;
    });
    ASSERT_TRUE(test::await_true([&] { return gates.sleeps().count() > 0; }));
    EXPECT_FALSE(done);
    clock.advance(2s);
    waiter.join();
    EXPECT_TRUE(w.result);
    EXPECT_GE(w.ended, t0 + 2s);
  });
}

TEST(Backoff, ARetryAfterBeyondReachFailsAtOnceWithItsStatus) {
  struct Case {
    const char* name;
    clock::Duration wait, cap;
  };
  const Case cases[] = {
      {"600 s against a 30 s cap", 600s, 30s},
      {"no end", clock::Duration::max(), 60s},
      {"one nanosecond past the cap", 30s + 1ns, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    Gates gates(clock);
    gates.close(kUrl, c.wait, 429);
    auto r = gates.wait(kUrl, clock.now() + c.cap, c.cap, on(clock));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::Error(error::Status{429}));
    EXPECT_TRUE(clock.slices().empty());
  }
}

TEST(Backoff, ARetryAfterWithinReachIsWaitedOutPastTheGateDeadline) {
  with_watchdog([] {
    ScriptedClock clock;
    Gates gates(clock);
    const StopToken stop = on(clock);
    const clock::Instant t0 = clock.now();
    gates.close(kUrl, 3s, 503);
    Waiter w{{}, {}};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      // The gate deadline (1 s) passes before the backend's 3 s.
      w.result = gates.wait(kUrl, t0 + 1s, 30s, stop);
      w.ended = clock.now();
      done = true;
    });
    clock.advance(2s);
    ASSERT_TRUE(slept_again(gates));
    EXPECT_FALSE(done);  // past the gate deadline, but the record holds it
    clock.advance(1s);
    waiter.join();
    EXPECT_TRUE(w.result);
    EXPECT_GE(w.ended, t0 + 3s);
  });
}

TEST(Backoff, AStopOrADeadlineEndsTheGateWait) {
  with_watchdog([] {
    {
      Gates gates;
      StopToken stop;
      gates.close(kUrl, 3600s, std::nullopt);
      std::thread stopper([&] {
        // A stop wakes nobody: the waiter sees it at the end of its slice.
        EXPECT_TRUE(test::await_true([&] { return gates.sleeps().count() > 0; }));
        stop.stop();
      });
      auto r = gates.wait(kUrl, clock::steady().now() + 60s, 60s, stop);
      stopper.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error::Error(error::Cancelled{}));
    }
    {
      ScriptedClock clock;
      Gates gates(clock);
      StopToken stop = on(clock);
      stop.set_deadline_in(2s);
      gates.close(kUrl, 3600s, std::nullopt);
      std::expected<void, error::Error> r;
      std::thread waiter([&] { r = gates.wait(kUrl, clock.now() + 60s, 60s, stop); });
      clock.advance(2s);
      waiter.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error::Error(error::Deadline{error::Budget{2, 0}}));
    }
  });
}

TEST(Backoff, ACloseWakesTheWaitersToLookAgain) {
  with_watchdog([] {
    ScriptedClock clock;
    Gates gates(clock);
    gates.sleeps().stretch(kNoPoll);
    const StopToken stop = on(clock);
    gates.close(kUrl, kNoPoll, std::nullopt);
    std::expected<void, error::Error> r;
    std::thread waiter([&] { r = gates.wait(kUrl, clock.now() + 30s, 30s, stop); });
    ASSERT_TRUE(test::await_true([&] { return gates.sleeps().count() > 0; }));
    // Now the backend asks for more than the waiter may wait: it must fail
    // at once, which it only learns by being woken.
    gates.close(kUrl, 600s, 429);
    waiter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::Error(error::Status{429}));
  });
}

// The host check may wait for the host's own lock (Python's GIL), and the
// thread that holds it may itself be waiting at a gate. A check asked under
// the gates mutex deadlocks the two: the holder can never take the mutex to
// look at its gate, so it never sleeps and never lets go. In a child, so
// that such a deadlock fails after the time-out instead of hanging the tests.
TEST(Backoff, AHostCheckWaitingForTheHostsLockDoesNotBlockAGateWaiter) {
  constexpr int kDeadlocked = 99;
  const int code = test::run_in_child([] {
    ScriptedClock clock;
    Gates gates(clock);
    gates.close(kUrl, 10s, std::nullopt);
    test::HostLockRace race(
        // Waits at the gate while holding the host's lock.
        [&] {
          if (!gates.wait(kUrl, clock.now() + 60s, 60s, StopToken())) _exit(1);
        },
        [&](std::function<bool()> check) {
          const StopToken stop = StopToken().with_check(std::move(check));
          if (!gates.wait(kUrl, clock.now() + 60s, 60s, stop)) _exit(2);
        });
    // The host thread sleeps only if it could take the gates mutex.
    if (!test::await_true([&] { return gates.sleeps().count() > 0; })) _exit(kDeadlocked);
    clock.advance(10s);
    race.join();
    CHILD_CHECK(race.checks() >= 1);
    return 0;
  });
  EXPECT_EQ(code, 0) << (code == kDeadlocked ? "the check ran under the gates mutex" : "");
}

TEST(Backoff, ClosedAgainAfterThePermit) {
  struct Case {
    const char* name;
    std::optional<clock::Duration> close;  // from t0; none: no gate
    std::optional<std::uint16_t> status;
    clock::Duration gate_deadline;  // from t0
    clock::Duration at;             // now, from t0
    bool again;
  };
  const Case cases[] = {
      {"no gate", std::nullopt, std::nullopt, 30s, 0s, false},
      {"open again", 2s, std::nullopt, 30s, 2s, false},
      {"closed, deadline ahead", 5s, std::nullopt, 30s, 1s, true},
      {"closed, deadline passed, no record", 10s, std::nullopt, 4s, 4s, false},
      {"closed, deadline passed, record ahead", 10s, 429, 4s, 4s, true},
      {"closed without end, deadline passed, record without end", clock::Duration::max(), 429,
       4s, 4s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    Gates gates(clock);
    const clock::Instant t0 = clock.now();
    if (c.close) gates.close(kUrl, *c.close, c.status);
    clock.advance(c.at);
    EXPECT_EQ(gates.closed_again(kUrl, t0 + c.gate_deadline), c.again);
  }
}

TEST(Backoff, PacingLinesRequestsUpOneIntervalApart) {
  ScriptedClock clock;
  Gates gates(clock);
  const StopToken stop = on(clock);
  const clock::Instant t0 = clock.now();
  std::vector<clock::Instant> starts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gates.pace(kUrl, 8s, stop));
    starts.push_back(clock.now());
  }
  EXPECT_EQ(starts, (std::vector<clock::Instant>{t0, t0 + 8s, t0 + 16s}));
  for (auto slice : clock.slices()) EXPECT_LE(slice, 50ms);
  // Another endpoint has its own slot.
  ASSERT_TRUE(gates.pace("https://other.example.test/v1/ask", 8s, stop));
  EXPECT_EQ(clock.now(), t0 + 16s);
  // A slot that lies in the past is not waited for.
  clock.advance(30s);
  const clock::Instant later = clock.now();
  ASSERT_TRUE(gates.pace(kUrl, 8s, stop));
  EXPECT_EQ(clock.now(), later);
}

TEST(Backoff, ASlotBeyondTheCallsTimeFailsWithoutTakingIt) {
  ScriptedClock clock;
  Gates gates(clock);
  const clock::Instant t0 = clock.now();
  ASSERT_TRUE(gates.pace(kUrl, 8s, on(clock)));  // next slot at t0 + 8 s
  StopToken short_call = on(clock);
  short_call.set_deadline_in(5s);
  auto r = gates.pace(kUrl, 8s, short_call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::Error(error::Deadline{error::Budget{5, 0}}));
  EXPECT_EQ(clock.now(), t0);
  // The refused request did not move the slot.
  ASSERT_TRUE(gates.pace(kUrl, 8s, on(clock)));
  EXPECT_EQ(clock.now(), t0 + 8s);
}

TEST(Backoff, AStopDuringAPacingWaitKeepsTheSlotTaken) {
  ScriptedClock clock;
  Gates gates(clock);
  const clock::Instant t0 = clock.now();
  ASSERT_TRUE(gates.pace(kUrl, 8s, on(clock)));
  StopToken stopped = on(clock);
  clock.on_sleep([&](clock::Duration) { stopped.stop(); });
  auto r = gates.pace(kUrl, 8s, stopped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::Error(error::Cancelled{}));
  clock.on_sleep(nullptr);
  EXPECT_EQ(clock.now(), t0 + 50ms);
  ASSERT_TRUE(gates.pace(kUrl, 8s, on(clock)));
  EXPECT_EQ(clock.now(), t0 + 16s);
}

TEST(Backoff, ReadingTheRequestRate) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::optional<std::uint32_t> rate;
    bool refused;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, false},
      {"one", "1", 1, false},
      {"leading zero", "060", 60, false},
      {"largest", "60000", 60000, false},
      {"above the largest", "60001", std::nullopt, true},
      {"zero", "0", std::nullopt, true},
      {"exponent", "6e4", std::nullopt, true},
      {"leading space", " 60", std::nullopt, true},
      {"plus sign", "+5", std::nullopt, true},
      {"empty", "", std::nullopt, true},
      {"past 32 bits", "4294967296", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = per_minute(c.value);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "VELQUORIN_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.rate);
    }
  }
}

TEST(Backoff, PacingIntervalOfARate) {
  EXPECT_EQ(pacing_interval(7), 8s + 571'428'571ns);
  EXPECT_EQ(pacing_interval(60000), 1ms);
  EXPECT_EQ(pacing_interval(1), 60s);
}

}  // namespace
}  // namespace velquorin::engine::backoff
