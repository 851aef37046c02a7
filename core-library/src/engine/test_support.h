// Helpers for the engine's tests only: a scripted clock, a forked child
// with a time-out for checks of process-wide state, and a watchdog for
// in-process tests that could hang.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/clock.h"

namespace velquorin::engine::testing {

// A clock that moves only when told to or when someone sleeps on it; every
// sleep is recorded, and `on_sleep` may act after each one (set a flag at a
// chosen moment, for instance).
class ScriptedClock final : public clock::Clock {
 public:
  clock::Instant now() const noexcept override {
    ++reads_;
    return clock::Instant(clock::Duration(ns_.load()));
  }
  // How often now() was read: a waiter that read the time has looked.
  long long reads() const noexcept { return reads_.load(); }
  // Returns once now() has been read more than `before` times (a waiter on
  // another thread has looked at the time), or false after `limit`.
  bool await_reads(long long before,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (reads_.load() <= before) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void sleep_for(clock::Duration d) const override {
    std::function<void(clock::Duration)> hook;
    {
      std::lock_guard lock(mutex_);
      slices_.push_back(d);
      hook = on_sleep_;
    }
    if (d > clock::Duration::zero()) ns_ += d.count();
    if (hook) hook(d);
  }
  void advance(clock::Duration d) { ns_ += d.count(); }
  std::vector<clock::Duration> slices() const {
    std::lock_guard lock(mutex_);
    return slices_;
  }
  void on_sleep(std::function<void(clock::Duration)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  // Starts far from zero so that instants before "now" exist.
  mutable std::atomic<long long> ns_{1'000'000'000'000LL};
  mutable std::atomic<long long> reads_{0};
  mutable std::mutex mutex_;
  mutable std::vector<clock::Duration> slices_;
  std::function<void(clock::Duration)> on_sleep_;
};

// In a forked child: return the failing line as the exit code.
#define CHILD_CHECK(cond)      \
  do {                         \
    if (!(cond)) return __LINE__ % 250 + 1; \
  } while (0)

// Runs `body` in a forked child and gives its exit code (0 = all checks
// passed); a child still running after `timeout` is killed and counts as
// -1, a child ended by a signal as -2, a fault thrown out of `body` as 255.
inline int run_in_child(const std::function<int()>& body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -3;
  if (pid == 0) {
    int code = 255;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -3;
    if (std::chrono::steady_clock::now() >= give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -2;
}

// Runs `body` on its own thread; a body still running after `timeout` has
// hung, which ends the whole test binary loudly rather than blocking it.
inline void with_watchdog(const std::function<void()>& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the test body hung\n");
    std::fflush(stderr);
    std::_Exit(3);
  }
  runner.join();
  done.get();
}

// A one-shot event that a test awaits instead of sleeping on a guess.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace velquorin::engine::testing
