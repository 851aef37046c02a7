// The ledger lock's two waits.
#include "engine/usage/lock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace velquorin::engine::usage::lock {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kLongestSleep{100};

}  // namespace

std::expected<core::os::HeldLock, LedgerError> shared(int fd) {
  const steady_clock::time_point deadline = steady_clock::now() + std::chrono::seconds(1);
  steady_clock::duration wait = milliseconds(10);
  for (;;) {
    auto held = core::os::try_lock(fd, core::os::LockKind::Shared);
    if (!held) return std::unexpected(LedgerError::system(held.error()));
    if (*held) return core::os::HeldLock(fd);
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) return std::unexpected(LedgerError::of(LedgerError::Kind::LockBusy));
    std::this_thread::sleep_for(std::min(wait, deadline - now));
    wait = std::min<steady_clock::duration>(wait * 2, kLongestSleep);
  }
}

std::expected<core::os::HeldLock, LedgerError> acquire(int fd, Shared& state) {
  steady_clock::duration wait = milliseconds(1);
  for (;;) {
    auto held = core::os::try_lock(fd, core::os::LockKind::Exclusive);
    if (!held) return std::unexpected(LedgerError::system(held.error()));
    if (*held) return core::os::HeldLock(fd);
    std::unique_lock guard(state.mutex);
    if (state.poisoned) return std::unexpected(LedgerError::of(LedgerError::Kind::Poisoned));
    steady_clock::duration sleep = wait;
    if (const auto& deadline = state.queue.lock_wait_deadline) {
      const steady_clock::time_point now = steady_clock::now();
      if (now >= *deadline) return std::unexpected(LedgerError::of(LedgerError::Kind::LockBusy));
      sleep = std::min(wait, *deadline - now);
    }
    state.wake.wait_for(guard, sleep);
    if (state.poisoned) return std::unexpected(LedgerError::of(LedgerError::Kind::Poisoned));
    guard.unlock();
    wait = std::min<steady_clock::duration>(wait * 2, kLongestSleep);
  }
}

}  // namespace velquorin::engine::usage::lock
