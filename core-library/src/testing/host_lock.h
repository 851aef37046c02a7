// A stand-in for the host's global lock (Python's GIL), to show that no
// engine wait asks the host check while it holds one of its own mutexes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "testing/watchdog.h"

namespace velquorin::test {

// Two threads around the stand-in lock. The host thread takes the lock,
// waits until the call thread's check has begun waiting for it, and runs
// `host_body` still holding it; the call thread runs `call_body` with a
// check that waits for the lock and reports no interrupt (the call body
// installs it, on its own thread). A wait that asks the check under an
// engine mutex, while the host body needs that mutex, deadlocks the two.
class HostLockRace {
 public:
  HostLockRace(std::function<void()> host_body,
               std::function<void(std::function<bool()>)> call_body)
      : host_([this, body = std::move(host_body)] {
          std::lock_guard holding(host_lock_);
          host_locked_.set();
          while (!in_check_) std::this_thread::yield();
          body();
        }),
        call_([this, body = std::move(call_body)] {
          host_locked_.wait_for(std::chrono::seconds(5));
          body([this] {
            ++checks_;
            in_check_ = true;
            std::lock_guard waiting_for_the_host(host_lock_);
            return false;
          });
        }) {}
  ~HostLockRace() { join(); }
  void join() {
    if (host_.joinable()) host_.join();
    if (call_.joinable()) call_.join();
  }
  int checks() const { return checks_; }

 private:
  std::mutex host_lock_;
  Event host_locked_;
  std::atomic<bool> in_check_{false};
  std::atomic<int> checks_{0};
  // Last, so that they start once the members above exist.
  std::thread host_;
  std::thread call_;
};

}  // namespace velquorin::test
