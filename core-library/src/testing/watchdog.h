// A watchdog for in-process tests that could hang, and a one-shot event
// that tests await instead of sleeping on a guess.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "testing/sanitizers.h"

namespace velquorin::test {

// Runs `body` on its own thread; a body still running after `timeout` (times
// the build's scale) has hung, which ends the whole test binary loudly
// rather than blocking it.
inline void with_watchdog(const std::function<void()>& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(timeout * kWatchdogScale) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the test body hung\n");
    std::fflush(stderr);
    std::_Exit(3);
  }
  runner.join();
  done.get();
}

// Returns once `reached()` holds, or false after `limit`: for a state that
// a test can only poll, such as a count of sleeps another thread raises.
// The limit only bounds a hang, so the default is generous (10 s, times the
// build's scale): a slow, busy machine may take seconds for what is quick
// elsewhere. A `pause` between polls spares the CPU when each poll reads
// files.
inline bool await_true(const std::function<bool()>& reached,
                       std::chrono::milliseconds limit = std::chrono::seconds(10) *
                                                         kWatchdogScale,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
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

}  // namespace velquorin::test
