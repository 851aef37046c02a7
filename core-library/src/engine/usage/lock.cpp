// The ledger lock's two waits.
#include "engine/usage/lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/workers.h"

namespace velquorin::engine::usage::lock {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Kind = LedgerError::Kind;

constexpr milliseconds kLongestSleep{100};
// How long a wait for the exclusive lock goes without looking at the
// counters' state (the drop's deadline, a poisoned mutex).
constexpr milliseconds kSlice{50};

// One wait for the exclusive lock in the kernel: a helper thread blocks in
// flock on a duplicate of the lock file's descriptor (the same open file
// description, so a lock it gets is the caller's) and reports the outcome.
// The caller either takes the outcome (the helper has ended or is about to,
// and is joined) or abandons the wait: the helper is then left blocked in
// the kernel for as long as the other process keeps the lock, and gives a
// lock it gets back at once. Used by one thread.
class KernelWait {
 public:
  enum class Outcome : std::uint8_t { Waiting, Held, Failed, Abandoned };

  // Starts the helper, with the engine's background threads' signal mask.
  // An error when the descriptor cannot be duplicated or the thread cannot
  // be started.
  [[nodiscard]] static std::expected<KernelWait, LedgerError> start(int fd) {
    auto copy = core::os::duplicate(fd);
    if (!copy) return std::unexpected(LedgerError::system(copy.error()));
    KernelWait wait;
    wait.shared_ = std::make_shared<Helper>();
    wait.shared_->fd = *std::move(copy);
    try {
      const workers::SignalsBlocked blocked;
      wait.thread_ = std::thread([helper = wait.shared_] { run(*helper); });
    } catch (const std::system_error&) {
      return std::unexpected(LedgerError::system(core::os::Error{EAGAIN}));
    }
    return wait;
  }

  KernelWait(KernelWait&&) noexcept = default;
  KernelWait& operator=(KernelWait&&) = delete;
  ~KernelWait() {
    if (!thread_.joinable()) return;
    // Not concluded (only a fault unwinding gets here): abandon it.
    if (conclude() == Outcome::Abandoned) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Waits up to `slice` for the helper; Waiting when it is still blocked.
  Outcome wait_for(std::chrono::steady_clock::duration slice) {
    std::unique_lock guard(shared_->mutex);
    shared_->settled.wait_for(guard, slice, [&] { return shared_->outcome != Outcome::Waiting; });
    return shared_->outcome;
  }

  // Ends the wait now: Held or Failed when the helper got that far,
  // otherwise Abandoned. A Held lock is the caller's to release.
  Outcome conclude() {
    std::lock_guard guard(shared_->mutex);
    if (shared_->outcome == Outcome::Waiting) shared_->outcome = Outcome::Abandoned;
    return shared_->outcome;
  }

  // The errno of Failed.
  int error_number() {
    std::lock_guard guard(shared_->mutex);
    return shared_->number;
  }

 private:
  struct Helper {
    // The helper's own descriptor: the caller's may be closed while an
    // abandoned helper still waits.
    core::os::UniqueFd fd;
    std::mutex mutex;
    std::condition_variable settled;
    // Guarded by mutex. Only the caller abandons, and only while Waiting.
    Outcome outcome = Outcome::Waiting;
    // Guarded by mutex: the errno of Failed.
    int number = 0;
  };

  KernelWait() = default;

  static void run(Helper& helper) noexcept {
    const auto locked = core::os::lock(helper.fd.get(), core::os::LockKind::Exclusive);
    std::lock_guard guard(helper.mutex);
    if (helper.outcome == Outcome::Abandoned) {
      // Past the deadline nothing is written: the lock goes back unused.
      if (locked) core::os::HeldLock(helper.fd.get()).release();
      return;
    }
    if (locked) {
      helper.outcome = Outcome::Held;
    } else {
      helper.outcome = Outcome::Failed;
      helper.number = locked.error().number;
    }
    helper.settled.notify_all();
  }

  std::shared_ptr<Helper> shared_;
  std::thread thread_;
};

}  // namespace

std::expected<core::os::HeldLock, LedgerError> shared(int fd) {
  const steady_clock::time_point deadline = steady_clock::now() + std::chrono::seconds(1);
  steady_clock::duration wait = milliseconds(10);
  for (;;) {
    auto held = core::os::try_lock(fd, core::os::LockKind::Shared);
    if (!held) return std::unexpected(LedgerError::system(held.error()));
    if (*held) return core::os::HeldLock(fd);
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) return std::unexpected(LedgerError::of(Kind::LockBusy));
    std::this_thread::sleep_for(std::min(wait, deadline - now));
    wait = std::min<steady_clock::duration>(wait * 2, kLongestSleep);
  }
}

std::expected<core::os::HeldLock, LedgerError> acquire(int fd, Shared& state) {
  using Outcome = KernelWait::Outcome;
  auto held = core::os::try_lock(fd, core::os::LockKind::Exclusive);
  if (!held) return std::unexpected(LedgerError::system(held.error()));
  if (*held) return core::os::HeldLock(fd);
  auto waiting = KernelWait::start(fd);
  if (!waiting) return std::unexpected(waiting.error());
  for (;;) {
    steady_clock::duration slice = kSlice;
    std::optional<Kind> give_up;
    {
      std::lock_guard guard(state.mutex);
      if (state.poisoned) {
        give_up = Kind::Poisoned;
      } else if (const auto& deadline = state.queue.lock_wait_deadline) {
        const steady_clock::time_point now = steady_clock::now();
        if (now >= *deadline) {
          give_up = Kind::LockBusy;
        } else {
          slice = std::min(slice, *deadline - now);
        }
      }
    }
    const Outcome outcome = give_up ? waiting->conclude() : waiting->wait_for(slice);
    if (outcome == Outcome::Held) {
      core::os::HeldLock lock(fd);
      // Had in time, but the counters can no longer be trusted.
      if (give_up == Kind::Poisoned) return std::unexpected(LedgerError::of(Kind::Poisoned));
      return lock;
    }
    if (outcome == Outcome::Failed) {
      return std::unexpected(LedgerError::system(core::os::Error{waiting->error_number()}));
    }
    if (give_up) return std::unexpected(LedgerError::of(*give_up));
  }
}

}  // namespace velquorin::engine::usage::lock
