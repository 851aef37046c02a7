// The process-wide limits on sending: the width (how many requests of the
// whole process may be in flight, fixed by the first engine that names a
// throttle), the back-off gates and pacing slots, and the process's
// send-budget count. One value per process id: a forked child starts afresh.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/backoff.h"
#include "engine/budget.h"
#include "engine/clock.h"
#include "engine/error.h"
#include "engine/process.h"
#include "engine/stop_token.h"

namespace velquorin::engine::limits {

// The width while no throttle has fixed one.
inline constexpr std::uint8_t kDefaultWidth = 4;

struct WidthState {
  // Permits handed out and not yet given back.
  std::uint64_t in_use = 0;
  // The process width once fixed (1 to 32); absent until then.
  std::optional<std::uint8_t> width;
};

class Permit;

// The width state and its permits. Lock order: the width mutex before the
// gates mutex (only Permit::release_closing holds both); nothing else is
// locked under it, and the stop token (whose host check may take the host's
// own lock) is asked only while it is not held.
class Widths {
 public:
  struct Selected {
    std::uint8_t width;
    // The throttle differs from the width already fixed.
    bool clash;
  };

  Widths() = default;
  Widths(const Widths&) = delete;
  Widths& operator=(const Widths&) = delete;

  // For an engine being built with `throttle` (1 to 32, checked by the
  // builder): without one, the width in force and nothing fixed; the first
  // throttle of the process fixes the width (and wakes every waiter); a
  // later one gets the fixed width, with a clash when it differs.
  Selected select(std::optional<std::uint8_t> throttle);

  // An armed permit once fewer than the width in force are in use; waits in
  // slices of at most 50 ms, woken by every give-back and by the fixing of
  // the width. Fails with the stop token's error.
  [[nodiscard]] std::expected<Permit, error::Error> acquire(const StopToken& stop);

  // The fixed width, or 4 while none is fixed.
  std::uint8_t width_in_force() const;
  std::uint64_t in_use() const;
  // The sleeps of acquire's waiters (a test seam).
  Sleeps& sleeps() noexcept { return sleeps_; }

 private:
  friend class Permit;
  void give_back_locked() noexcept;

  mutable std::mutex mutex_;
  WidthState state_;  // guarded by mutex_
  std::condition_variable changed_;
  Sleeps sleeps_;
};

// One request's share of the width. Move-only; an armed permit gives itself
// back when dropped. Must not outlive its Widths.
class Permit {
 public:
  Permit(Permit&& other) noexcept : widths_(other.widths_), armed_(other.armed_) {
    other.armed_ = false;
  }
  Permit& operator=(Permit&&) = delete;
  ~Permit();

  // Gives the permit back and closes `url`'s gate for `wait` (with the
  // Retry-After `status` when given) in one step under the width mutex, so
  // that no other request can take the permit and pass the gate between the
  // two.
  void release_closing(backoff::Gates& gates, std::string_view url, clock::Duration wait,
                       std::optional<std::uint16_t> status);
  bool armed() const noexcept { return armed_; }

 private:
  friend class Widths;
  explicit Permit(Widths& widths) noexcept : widths_(&widths), armed_(true) {}
  Widths* widths_;
  bool armed_;
};

// The process limits; the process's send-budget count is created with them.
struct Limits {
  explicit Limits(const clock::Clock& clock = clock::steady()) : gates(clock) {}
  Widths widths;
  backoff::Gates gates;
  std::shared_ptr<budget::BudgetCell> budget = budget::new_cell();
};

// The cell of the process limits. Never destroyed: engine threads may still
// use it while the process exits.
extern process::Guarded<Limits>& PROCESS_LIMITS;

// The process limits of the calling process, built empty at its first use;
// a thread that finds another building waits in 50 ms slices through
// `stop` and fails with its stop error.
[[nodiscard]] std::expected<std::shared_ptr<Limits>, error::Error> process_limits(
    const StopToken& stop);

}  // namespace velquorin::engine::limits
