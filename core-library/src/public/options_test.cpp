/*
 * Checks the call options and control block with GoogleTest. It covers deadline_millis conversions
 * and refusals, begin's refusals, run_call's outcomes with their facts, and how caller callback
 * faults are held, stop every handle and are raised once after joining. It also covers diagnostic
 * depths and the attempt channel's capacity, wait limit and release when the Stop is destroyed.
 * Threaded tests start a worker that sends attempt events or watches a shared handle, while the
 * consumer side drains, fires or polls with eventually, which gives up after five seconds.
 */
#include "public/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velquorin::public_::options {
namespace {

using error::Kind;
using velquorin::engine::Cancel;
using velquorin::engine::error::Budget;

// A fault raised by a caller's callback.
struct CallerFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Polls `done` until it holds or five seconds passed.
template <class P>
bool eventually(P done) {
  // Sleeps 1 ms between polls and gives up with false after five seconds, so a stuck worker fails
  // the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(CallOptions, DeadlineMillis) {
  struct Case {
    std::int64_t millis;
    std::optional<Budget> budget;
  };
  // 1500 ms splits into 1 s and 500'000'000 ns; the largest accepted count, 4'294'967'295'000 ms,
  // is exactly 4'294'967'295 s with no nanoseconds.
  const Case accepted[] = {
      {0, Budget{0, 0}},
      {1500, Budget{1, 500'000'000}},
      {4'294'967'295'000, Budget{4'294'967'295, 0}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.millis);
    auto o = CallOptions::deadline_millis(CallOptions{}, c.millis);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->deadline, c.budget);
  }
  CallOptions with;
  with.deadline = Budget{5, 0};
  // -1 clears a deadline already present.
  EXPECT_FALSE(CallOptions::deadline_millis(with, -1)->deadline);
  // One past the maximum, -2 and the int64 minimum are all usage errors; the message gives the
  // maximum in seconds, 4'294'967'295'000 / 1000.
  for (std::int64_t bad : {std::int64_t{4'294'967'295'001}, std::int64_t{-2},
                           std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(bad);
    auto o = CallOptions::deadline_millis(CallOptions{}, bad);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind(), Kind::Usage);
    EXPECT_EQ(o.error().message(), "a deadline of " + std::to_string(bad) +
                                       " milliseconds is not -1, 0, or a positive budget of at "
                                       "most 4294967295 seconds");
  }
}

TEST(CallOptions, WithoutContext) {
  CallOptions o;
  EXPECT_TRUE(o.without_context("rank"));
  o.context = "shared";
  EXPECT_EQ(o.without_context("rank").error().message(), "rank does not take a shared context");
}

TEST(Stop, BeginRefusals) {
  // A token set before begin refuses the call outright.
  CallOptions cancelled;
  cancelled.cancel = CancelToken::make();
  cancelled.cancel->cancel();
  auto refused = Stop::begin(std::move(cancelled));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Cancelled);
  EXPECT_EQ(refused.error().message(), "the call was cancelled");

  CallOptions far;
  // A second count this large exceeds what length_of accepts, so no instant can be formed.
  far.deadline = Budget{std::numeric_limits<std::uint64_t>::max(), 0};
  auto too_far = Stop::begin(std::move(far));
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().kind(), Kind::Usage);
  EXPECT_EQ(too_far.error().message(), "the clock cannot name a deadline this far away");
}

TEST(StopRunCall, SuccessCountsOneRecordAndCarriesFacts) {
  auto stop = Stop::begin(CallOptions{});
  ASSERT_TRUE(stop);
  stop->set_prices(results::call::Prices{1'000'000, 1'000'000});
  auto call = stop->run_call([](const Cancel& c) -> std::expected<int, error::Error> {
    c.cache_answer();
    c.cache_answer();
    return 7;
  });
  ASSERT_TRUE(call);
  EXPECT_EQ(call->value, 7);
  // run_call counts one finished record only on success; each cache_answer on the handle is
  // counted in the facts.
  EXPECT_EQ(call->facts.records, 1u);
  EXPECT_EQ(call->facts.cache_answers, 2u);
  EXPECT_EQ(call->facts.estimated_cost_usd, "0.000000");
}

TEST(StopRunCall, TokenCancelledAfterTheValueWins) {
  CallOptions o;
  o.cancel = CancelToken::make();
  CancelToken token = *o.cancel;
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  auto call = stop->run_call([&](const Cancel&) -> std::expected<std::string, error::Error> {
    // Cancelling inside the work means finish sees the token set and replaces the value with the
    // cancelled error; records stays 0 because only a success counts one.
    token.cancel();
    return "edges";
  });
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), Kind::Cancelled);
  EXPECT_EQ(call.error().message(), "the call was cancelled");
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(call.error().facts()->records, 0u);
}

TEST(StopRunCall, DeadlineOfZero) {
  auto o = CallOptions::deadline_millis(CallOptions{}, 0);
  ASSERT_TRUE(o);
  auto stop = Stop::begin(std::move(*o));
  ASSERT_TRUE(stop);
  auto call = stop->run_call([](const Cancel& c) -> std::expected<int, error::Error> {
    // A budget of zero has already passed at the first stop test, so the work returns the deadline
    // error, which names 0 s.
    auto left = c.stop_or_remaining();
    if (!left) return std::unexpected(error::Error::from(std::move(left.error())));
    return 1;
  });
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), Kind::Deadline);
  EXPECT_EQ(call.error().message(), "the deadline of 0 s passed before the call answered");
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(call.error().facts()->records, 0u);
}

// The budget counts from `deadline_from` when it is set: one already past
// by more than the budget has passed at the first stop test, one at the
// start leaves the whole budget, and either deadline error names the budget.
TEST(StopRunCall, DeadlineCountsFromTheGivenInstant) {
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::optional<steady_clock::duration> from_offset;  // from now; none: unset
    bool passed;
  };
  // Each run has a 60 s budget: counted from an hour ago it has passed, while counted from now or
  // from the call's start more than 50 s remain.
  const Case cases[] = {
      {"unset counts from the start", std::nullopt, false},
      {"an instant an hour ago has passed", -std::chrono::hours(1), true},
      {"the present instant leaves the budget", steady_clock::duration::zero(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = CallOptions::deadline_millis(CallOptions{}, 60'000);
    ASSERT_TRUE(o);
    if (c.from_offset) o->deadline_from = steady_clock::now() + *c.from_offset;
    auto stop = Stop::begin(std::move(*o));
    ASSERT_TRUE(stop);
    auto call = stop->run_call([](const Cancel& cancel) -> std::expected<int, error::Error> {
      auto left = cancel.stop_or_remaining();
      if (!left) return std::unexpected(error::Error::from(std::move(left.error())));
      // A budget of a minute counted from now or from just before.
      EXPECT_TRUE(*left);
      if (*left) {
        EXPECT_GT(**left, seconds(50));
      }
      return 1;
    });
    EXPECT_EQ(call.has_value(), !c.passed);
    if (c.passed) {
      EXPECT_EQ(call.error().kind(), Kind::Deadline);
      EXPECT_EQ(call.error().message(), "the deadline of 60 s passed before the call answered");
    }
  }
}

TEST(StopRunCall, AFaultOfTheWorkIsADefect) {
  auto stop = Stop::begin(CallOptions{});
  ASSERT_TRUE(stop);
  auto call = stop->run_call([](const Cancel&) -> std::expected<int, error::Error> {
    // The throw is caught inside run_call and becomes the defect error, which still carries the
    // facts.
    throw std::logic_error("broken");
  });
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), Kind::Defect);
  EXPECT_EQ(call.error().message(), "defect: the engine panicked below the public door");
  EXPECT_NE(call.error().facts(), nullptr);
}

TEST(StopRunCall, ObserverFaultStopsTheRunAndIsRaisedAfterTheJoin) {
  std::vector<std::uint64_t> delivered;
  CallOptions o;
  // Records index 0, then throws: the fault is held and the call stopped for every handle.
  o.observer = [&](const results::observation::RecordObservation& r) {
    delivered.push_back(r.index);
    throw CallerFault("observer failed on " + std::to_string(r.index));
  };
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  std::atomic<bool> worker_saw_stop{false};
  bool joined = false;
  try {
    (void)stop->run_call([&](const Cancel& c) -> std::expected<int, error::Error> {
      // A worker that runs until the call is stopped.
      std::thread worker([shared = stop->shared(), &worker_saw_stop] {
        // The worker polls its shared handle, which has no callbacks attached, until the held
        // fault stops it or five seconds pass.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (shared.remaining_without_check() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker_saw_stop = !shared.remaining_without_check();
      });
      stop->observe({.index = 0});
      // This delivers nothing: a fault is already held, so the observer is not called again.
      stop->observe({.index = 1});
      worker.join();
      joined = true;
      // This returns a stop error, but finish raises the held fault instead, so run_call throws
      // rather than returning.
      auto left = c.stop_or_remaining();
      if (!left) return std::unexpected(error::Error::from(std::move(left.error())));
      return 1;
    });
    ADD_FAILURE() << "the observer's fault was not raised";
  } catch (const CallerFault& fault) {
    EXPECT_STREQ(fault.what(), "observer failed on 0");
  }
  EXPECT_TRUE(joined);
  EXPECT_TRUE(worker_saw_stop);
  EXPECT_EQ(delivered, std::vector<std::uint64_t>{0});
  // Raising took the fault out of the block.
  EXPECT_FALSE(stop->observer_panicked());
}

TEST(StopRunCall, AFaultingInterruptCheckIsHeldAndStops) {
  int checks = 0;
  CallOptions o;
  o.interrupt_check = [&]() -> bool {
    ++checks;
    throw CallerFault("check failed");
  };
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  Cancel other_thread_view = stop->shared();
  EXPECT_THROW((void)stop->run_call([&](const Cancel& c) -> std::expected<int, error::Error> {
                 // The first stop test asks interrupt_check through the host check; its throw is
                 // held and reported as a cancellation.
                 auto first = c.stop_or_remaining();
                 EXPECT_FALSE(first);
                 EXPECT_EQ(first.error().kind(), velquorin::engine::error::Error::Kind::Cancelled);
                 // Stopped for every handle; the check is not asked again.
                 EXPECT_FALSE(other_thread_view.remaining_without_check());
                 // With the stop flag set, later tests answer without asking the check, so checks
                 // stays 1.
                 EXPECT_FALSE(c.stop_or_remaining());
                 return 1;
               }),
               CallerFault);
  EXPECT_EQ(checks, 1);
}

TEST(Stop, InterruptedAsksTokenThenCheck) {
  CallOptions o;
  o.cancel = CancelToken::make();
  CancelToken token = *o.cancel;
  bool answer = false;
  int checks = 0;
  o.interrupt_check = [&] {
    ++checks;
    return answer;
  };
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  // Each call asks the check while the token is clear, so checks reaches 2.
  EXPECT_FALSE(stop->interrupted());
  answer = true;
  EXPECT_TRUE(stop->interrupted());
  EXPECT_EQ(checks, 2);
  token.cancel();
  // With the token set, interrupted answers true before the check, leaving checks at 2.
  EXPECT_TRUE(stop->interrupted());
  EXPECT_EQ(checks, 2);
  EXPECT_FALSE(stop->observer_panicked());
}

TEST(Stop, FireStopsEverySharedHandle) {
  auto stop = Stop::begin(CallOptions{});
  ASSERT_TRUE(stop);
  // A handle taken before fire shares the same flag, so it sees the stop as well as handles taken
  // after.
  const Cancel before = stop->shared();
  EXPECT_TRUE(before.remaining_without_check());
  stop->fire();
  EXPECT_FALSE(before.remaining_without_check());
  EXPECT_FALSE(stop->shared().remaining_without_check());
}

TEST(StopRunCall, CallerCallbacksRunAtDiagnosticDepthZero) {
  using velquorin::engine::workers::DIAGNOSTIC_DEPTH;
  std::vector<std::size_t> depths;
  CallOptions o;
  o.interrupt_check = [&] {
    depths.push_back(DIAGNOSTIC_DEPTH);
    return false;
  };
  o.observer = [&](const results::observation::RecordObservation&) {
    depths.push_back(DIAGNOSTIC_DEPTH);
  };
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  std::size_t work_depth = 0;
  auto call = stop->run_call([&](const Cancel& c) -> std::expected<int, error::Error> {
    // The work runs inside with_engine_diagnostics at depth 1, while both callbacks, reached
    // through the host check and observe, run at depth 0.
    work_depth = DIAGNOSTIC_DEPTH;
    EXPECT_TRUE(c.stop_or_remaining());
    stop->observe({});
    // The depth is back to the work's once the callback returns.
    EXPECT_EQ(DIAGNOSTIC_DEPTH, work_depth);
    return 1;
  });
  ASSERT_TRUE(call);
  EXPECT_EQ(work_depth, 1u);
  EXPECT_EQ(depths, (std::vector<std::size_t>{0, 0}));
  // It is back to 0 once run_call is done.
  EXPECT_EQ(DIAGNOSTIC_DEPTH, 0u);
}

TEST(Stop, HeldFaultIsRaisedOnceAndOnlyTheFirst) {
  auto stop = Stop::begin(CallOptions{});
  ASSERT_TRUE(stop);
  stop->resume_panic_after_join();  // nothing held: nothing happens
  stop->hold_panic(std::make_exception_ptr(CallerFault("first")));
  // This is ignored: the first held fault is kept.
  stop->hold_panic(std::make_exception_ptr(CallerFault("second")));
  EXPECT_TRUE(stop->observer_panicked());
  // Holding a fault stops the call even without run_call.
  EXPECT_FALSE(stop->shared().remaining_without_check());
  try {
    stop->resume_panic_after_join();
    ADD_FAILURE() << "nothing was raised";
  } catch (const CallerFault& fault) {
    EXPECT_STREQ(fault.what(), "first");
  }
  EXPECT_FALSE(stop->observer_panicked());
  // The slot was emptied by the previous raise, so this does nothing.
  stop->resume_panic_after_join();
}

// An attempt event with only its ordinal set, enough to check order and count.
core::result::attempt::AttemptObservation attempt(std::uint64_t ordinal) {
  core::result::attempt::AttemptObservation a;
  a.ordinal = ordinal;
  return a;
}

TEST(StopAttempts, NoObserverNoChannel) {
  auto stop = Stop::begin(CallOptions{});
  ASSERT_TRUE(stop);
  // Without an attempt observer no channel is built and the engine context gets no observer;
  // draining then returns at once.
  EXPECT_EQ(stop->shared().context().observer(), nullptr);
  stop->drain_attempts();
}

TEST(StopAttempts, WorkersWaitForTheConsumerBeyondThirtyTwo) {
  std::vector<std::uint64_t> seen;
  CallOptions o;
  o.attempt_observer = [&](const core::result::attempt::AttemptObservation& a) {
    seen.push_back(a.ordinal);
  };
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  const Cancel shared = stop->shared();
  ASSERT_NE(shared.context().observer(), nullptr);
  std::atomic<std::uint64_t> sent{0};
  std::thread worker([&] {
    for (std::uint64_t i = 1; i <= 40; ++i) {
      (*shared.context().observer())(attempt(i));
      sent = i;
    }
  });
  // The worker fills the channel and then waits for room.
  ASSERT_TRUE(eventually([&] { return sent.load() >= 32; }));
  // The 33rd send waits up to kAttemptWaitLimit, 2 s, far more than these 20 ms, so sent must
  // still read 32.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent.load(), 32u);
  EXPECT_TRUE(eventually([&] {
    // Each interrupted call drains the channel, freeing room for the waiting sender; the 40 events
    // arrive in sending order.
    EXPECT_FALSE(stop->interrupted());
    return seen.size() == 40;
  }));
  worker.join();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= 40; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
}

TEST(StopAttempts, ASenderWaitsForRoomOnlySoLong) {
  std::vector<std::uint64_t> seen;
  CallOptions o;
  o.attempt_observer = [&](const core::result::attempt::AttemptObservation& a) {
    seen.push_back(a.ordinal);
  };
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  const Cancel shared = stop->shared();
  // Nobody drains (the consumer is joining the run's workers, say): the
  // sender past the capacity comes back after the limit, its event dropped.
  std::thread worker([&] {
    // Events 1 to 32 fill the channel; event 33 waits the 2 s limit with nobody draining and is
    // dropped, so join returns after about two seconds.
    for (std::uint64_t i = 1; i <= 33; ++i) (*shared.context().observer())(attempt(i));
  });
  worker.join();
  stop->drain_attempts();
  ASSERT_EQ(seen.size(), 32u);
  EXPECT_EQ(seen.back(), 32u);
}

TEST(StopAttempts, AFaultingCallbackIsHeldAndLaterEventsDropped) {
  int calls = 0;
  CallOptions o;
  o.attempt_observer = [&](const core::result::attempt::AttemptObservation&) {
    ++calls;
    throw CallerFault("attempt callback failed");
  };
  auto stop = Stop::begin(std::move(o));
  ASSERT_TRUE(stop);
  const Cancel shared = stop->shared();
  // All three events fit in the channel before any drain.
  for (std::uint64_t i = 1; i <= 3; ++i) (*shared.context().observer())(attempt(i));
  stop->drain_attempts();
  // The first callback throws; the other two events are popped but dropped because a fault is
  // held.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stop->observer_panicked());
  EXPECT_FALSE(shared.remaining_without_check());
  // finish raises the held fault rather than returning the empty success.
  EXPECT_THROW((void)stop->finish(std::expected<void, error::Error>{}), CallerFault);
}

TEST(StopAttempts, SendersAreFreedWhenTheCallEnds) {
  CallOptions o;
  o.attempt_observer = [](const core::result::attempt::AttemptObservation&) {};
  auto begun = Stop::begin(std::move(o));
  ASSERT_TRUE(begun);
  // The Stop is held in an optional because it cannot be assigned; reset destroys it mid-test.
  std::optional<Stop> stop;
  stop.emplace(std::move(*begun));
  const Cancel shared = stop->shared();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread worker([&] {
    for (std::uint64_t i = 1; i <= 40; ++i) {
      (*shared.context().observer())(attempt(i));
      sent = i;
    }
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return sent.load() >= 32; }));
  EXPECT_FALSE(done.load());
  // Destroying the Stop sets receiver_gone and wakes the blocked sender; without that, each of the
  // eight remaining sends would wait 2 s, past eventually's five seconds.
  stop.reset();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  worker.join();
}

}  // namespace
}  // namespace velquorin::public_::options
