// A clock for tests that moves only when told to or when someone sleeps on
// it, so waits are scripted instead of slept.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/clock.h"

namespace velquorin::test {

// A clock that moves only when told to or when someone sleeps on it; every
// sleep is recorded, and `on_sleep` may act after each one (set a flag at a
// chosen moment, for instance).
class ScriptedClock final : public engine::clock::Clock {
 public:
  engine::clock::Instant now() const noexcept override {
    ++reads_;
    return engine::clock::Instant(engine::clock::Duration(ns_.load()));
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
  void sleep_for(engine::clock::Duration d) const override {
    std::function<void(engine::clock::Duration)> hook;
    {
      std::lock_guard lock(mutex_);
      slices_.push_back(d);
      hook = on_sleep_;
    }
    if (d > engine::clock::Duration::zero()) ns_ += d.count();
    if (hook) hook(d);
  }
  void advance(engine::clock::Duration d) { ns_ += d.count(); }
  std::vector<engine::clock::Duration> slices() const {
    std::lock_guard lock(mutex_);
    return slices_;
  }
  void on_sleep(std::function<void(engine::clock::Duration)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  // Starts far from zero so that instants before "now" exist.
  mutable std::atomic<long long> ns_{1'000'000'000'000LL};
  mutable std::atomic<long long> reads_{0};
  mutable std::mutex mutex_;
  mutable std::vector<engine::clock::Duration> slices_;
  std::function<void(engine::clock::Duration)> on_sleep_;
};

}  // namespace velquorin::test
