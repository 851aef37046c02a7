#include "engine/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include "testing/child.h"
#include "testing/watchdog.h"

namespace velquorin::engine::workers {
namespace {

using namespace std::chrono_literals;
using test::Event;
using test::run_in_child;

TEST(Workers, EngineDiagnosticsNestAndRestoreTheDepth) {
  ASSERT_EQ(DIAGNOSTIC_DEPTH, 0u);
  std::size_t inner = 0, middle = 0;
  with_engine_diagnostics([&] {
    middle = DIAGNOSTIC_DEPTH;
    with_engine_diagnostics([&] { inner = DIAGNOSTIC_DEPTH; });
    EXPECT_EQ(DIAGNOSTIC_DEPTH, 1u);
  });
  EXPECT_EQ(middle, 1u);
  EXPECT_EQ(inner, 2u);
  EXPECT_EQ(DIAGNOSTIC_DEPTH, 0u);
}

TEST(Workers, DepthComesBackWhenAFaultUnwinds) {
  struct Case {
    const char* name;
    std::size_t start;
  };
  const Case cases[] = {{"from zero", 0}, {"from three", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticDepth outer(c.start);
    EXPECT_THROW(with_engine_diagnostics([] { throw std::runtime_error("engine"); }),
                 std::runtime_error);
    EXPECT_EQ(DIAGNOSTIC_DEPTH, c.start);
    EXPECT_THROW(with_engine_diagnostics(
                     [] { with_host_diagnostics([] { throw std::runtime_error("host"); }); }),
                 std::runtime_error);
    EXPECT_EQ(DIAGNOSTIC_DEPTH, c.start);
  }
  EXPECT_EQ(DIAGNOSTIC_DEPTH, 0u);
}

TEST(Workers, DepthSaturatesAtTheLargestWord) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  DiagnosticDepth outer(kMax);
  std::size_t seen = 0;
  with_engine_diagnostics([&] { seen = DIAGNOSTIC_DEPTH; });
  EXPECT_EQ(seen, kMax);
  EXPECT_EQ(DIAGNOSTIC_DEPTH, kMax);
}

// The previous hook of the checks below: records what reaches it.
std::atomic<int> recorded{0};
std::string last_report;
void recorder(std::string_view report) noexcept {
  ++recorded;
  last_report = std::string(report);
}

int hook_checks() {
  exchange_fault_hook(&recorder);
  install_diagnostic_hook();
  install_diagnostic_hook();  // a second install must not wrap twice

  with_engine_diagnostics([] { report_fault("inside the engine"); });
  CHILD_CHECK(recorded == 0);

  report_fault("outside the engine");
  CHILD_CHECK(recorded == 1);
  CHILD_CHECK(last_report == "outside the engine");

  bool rethrown = false;
  with_engine_diagnostics([&] {
    try {
      with_host_diagnostics([] { throw std::runtime_error("host callback failed"); });
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    // Back in engine code: silent again.
    report_fault("engine again");
  });
  CHILD_CHECK(rethrown);
  CHILD_CHECK(recorded == 2);
  CHILD_CHECK(last_report == "host callback failed");

  // The host ending a thread inside a call (pthread_exit, a forced unwind)
  // is no fault: nothing is reported and the unwind is not swallowed.
  pthread_t thread;
  void* (*body)(void*) = [](void*) -> void* {
    with_host_diagnostics([] { pthread_exit(nullptr); });
    return &recorded;  // only when the unwind was swallowed
  };
  CHILD_CHECK(pthread_create(&thread, nullptr, body, nullptr) == 0);
  void* ended_with = &recorded;
  CHILD_CHECK(pthread_join(thread, &ended_with) == 0);
  CHILD_CHECK(ended_with == nullptr);
  CHILD_CHECK(recorded == 2);
  return 0;
}

// The hook is installed once per process, and other tests of this binary
// install it, so these checks run in a freshly started copy of the binary.
TEST(WorkersDeathTest, HookDropsReportsOfEngineCodeAndPassesTheHostsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(hook_checks()), ::testing::ExitedWithCode(0), "");
}

sigset_t mask_after_enter(const sigset_t* before) {
  sigset_t seen;
  sigemptyset(&seen);
  std::thread t([&] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, before ? before : &none, nullptr);
    enter();
    pthread_sigmask(SIG_BLOCK, nullptr, &seen);
  });
  t.join();
  return seen;
}

TEST(Workers, EnterBlocksAllButTheFaultAndWriteSignals) {
  const sigset_t mask = mask_after_enter(nullptr);
  struct Case {
    const char* name;
    int signal;
    bool blocked;
  };
  const Case cases[] = {
      {"SIGXFSZ", SIGXFSZ, false}, {"SIGPIPE", SIGPIPE, false}, {"SIGSEGV", SIGSEGV, false},
      {"SIGBUS", SIGBUS, false},   {"SIGFPE", SIGFPE, false},   {"SIGILL", SIGILL, false},
      {"SIGTRAP", SIGTRAP, false}, {"SIGSYS", SIGSYS, false},   {"SIGINT", SIGINT, true},
      {"SIGTERM", SIGTERM, true},  {"SIGHUP", SIGHUP, true},    {"SIGQUIT", SIGQUIT, true},
      {"SIGUSR1", SIGUSR1, true},  {"SIGCHLD", SIGCHLD, true},  {"SIGALRM", SIGALRM, true},
      {"SIGWINCH", SIGWINCH, true}, {"SIGRTMIN", SIGRTMIN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sigismember(&mask, c.signal) == 1, c.blocked);
  }
}

TEST(Workers, EnterAddsToTheMaskInsteadOfReplacingIt) {
  sigset_t before;
  sigemptyset(&before);
  sigaddset(&before, SIGPIPE);
  const sigset_t mask = mask_after_enter(&before);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 1);
  EXPECT_EQ(sigismember(&mask, SIGSEGV), 0);
}

// A spawned thread has its signals blocked from its first instruction,
// before its body could block them itself, and the creating thread's own
// mask is as it was afterwards.
TEST(Workers, SpawnStartsTheThreadWithSignalsBlocked) {
  sigset_t open, seen, after;
  sigemptyset(&open);
  sigemptyset(&seen);
  pthread_sigmask(SIG_SETMASK, nullptr, &open);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  JoinHandle handle = spawn([&] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
  EXPECT_EQ(handle.join(), nullptr);
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &open, nullptr);
  EXPECT_EQ(sigismember(&seen, SIGINT), 1);
  EXPECT_EQ(sigismember(&seen, SIGTERM), 1);
  EXPECT_EQ(sigismember(&seen, SIGSEGV), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

TEST(Workers, SignalsBlockedRestoresTheFormerMask) {
  sigset_t saved, inside, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  sigset_t mixed;
  sigemptyset(&mixed);
  sigaddset(&mixed, SIGUSR2);
  pthread_sigmask(SIG_SETMASK, &mixed, nullptr);
  {
    const SignalsBlocked blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &inside);
  }
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  EXPECT_EQ(sigismember(&inside, SIGINT), 1);
  EXPECT_EQ(sigismember(&inside, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
}

std::atomic<int> interrupts{0};
void count_interrupt(int) { ++interrupts; }

TEST(Workers, InterruptSentToTheProcessNeverLandsOnAnEnteredThread) {
  const int code = run_in_child([] {
    struct sigaction action {};
    action.sa_handler = &count_interrupt;
    sigemptyset(&action.sa_mask);
    CHILD_CHECK(sigaction(SIGINT, &action, nullptr) == 0);
    Event ready, done;
    std::thread worker([&] {
      sigset_t open;
      sigemptyset(&open);
      sigaddset(&open, SIGINT);
      pthread_sigmask(SIG_UNBLOCK, &open, nullptr);
      enter();
      ready.set();
      done.wait_for(5s);
    });
    CHILD_CHECK(ready.wait_for(5s));
    // Only the worker could take SIGINT now, and it must not.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    kill(getpid(), SIGINT);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool still_pending = sigismember(&pending, SIGINT) == 1;
    done.set();
    worker.join();
    CHILD_CHECK(interrupts == 0);
    CHILD_CHECK(still_pending);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// pthread_exit ends a thread by a forced unwind (CPython ends a host thread
// so when it takes the interpreter lock back at exit). It must leave
// through every catch-all on its way: a spawned body's trap that kept it
// for the joiner would return normally, and glibc aborts the process then.
// It is no fault either: nothing is reported, nothing waits for the joiner.
TEST(Workers, AForcedUnwindPassesTheTrapsAndIsNoFault) {
  EXPECT_EQ(run_in_child([] {
              static std::atomic<int> reports{0};
              exchange_fault_hook([](std::string_view) noexcept { reports.fetch_add(1); });
              JoinHandle ended = spawn([] { with_host_diagnostics([] { pthread_exit(nullptr); }); });
              CHILD_CHECK(ended.join() == nullptr);
              CHILD_CHECK(reports.load() == 0);
              try {
                throw std::runtime_error("a fault");
              } catch (...) {
                CHILD_CHECK(!forced_unwind());
              }
              return 0;
            }),
            0);
}

TEST(Workers, JoinRaisesTheFaultOfTheEarliestStartedWorker) {
  test::with_watchdog([] {
    Event second_failing;
    Joined joined;
    joined.push(spawn([&] {
      // Fails only after the later-started worker has failed.
      second_failing.wait_for(5s);
      std::this_thread::sleep_for(1ms);
      throw std::runtime_error("first started");
    }));
    joined.push(spawn([&] {
      second_failing.set();
      throw std::runtime_error("second started");
    }));
    std::atomic<int> ran{0};
    joined.push(spawn([&] { ++ran; }));
    try {
      joined.join();
      ADD_FAILURE() << "join returned normally";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first started");
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(joined.size(), 0u);
  });
}

TEST(Workers, JoinWithoutFaultsReturnsAndDropDiscardsFaults) {
  test::with_watchdog([] {
    std::atomic<int> ran{0};
    {
      Joined joined;
      for (int i = 0; i < 3; ++i) joined.push(spawn([&] { ++ran; }));
      EXPECT_NO_THROW(joined.join());
    }
    {
      Joined abandoned;
      abandoned.push(spawn([&] {
        ++ran;
        throw std::runtime_error("dropped");
      }));
      abandoned.push(spawn([&] { ++ran; }));
    }  // joins both and swallows the fault
    EXPECT_EQ(ran, 5);
  });
}

}  // namespace
}  // namespace velquorin::engine::workers
