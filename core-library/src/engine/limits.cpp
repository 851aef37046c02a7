// Width selection, permits, and the process limits' cell.
#include "engine/limits.h"

namespace velquorin::engine::limits {

Widths::Selected Widths::select(std::optional<std::uint8_t> throttle) {
  std::unique_lock lock(mutex_);
  // With no throttle, the width in force is reported but nothing is fixed, so a later throttle can
  // still fix it.
  if (!throttle) return {state_.width.value_or(kDefaultWidth), false};
  if (!state_.width) {
    state_.width = *throttle;
    // The lock is released before notifying. Waiters that were refused under the default width of
    // 4 then recheck against the new width.
    lock.unlock();
    changed_.notify_all();
    return {*throttle, false};
  }
  // Once fixed, the width never changes; a different throttle only reports a clash.
  return {*state_.width, *state_.width != *throttle};
}

std::expected<Permit, error::Error> Widths::acquire(const StopToken& stop) {
  while (true) {
    // Asked before locking: the host check may wait for the host's lock,
    // whose holder may itself be waiting for ours.
    auto remaining = stop.stop_or_remaining();
    if (!remaining) return std::unexpected(std::move(remaining.error()));
    std::unique_lock lock(mutex_);
    // While no width is fixed, permits are counted against kDefaultWidth.
    if (state_.in_use < state_.width.value_or(kDefaultWidth)) {
      ++state_.in_use;
      return Permit(*this);
    }
    // The wait is bounded by the remaining time and the sleep slice, so a stop or deadline, which
    // wakes nobody, is noticed at the next loop turn.
    changed_.wait_for(lock, slice_within(*remaining, sleeps_.next()));
  }
}

std::uint8_t Widths::width_in_force() const {
  std::lock_guard lock(mutex_);
  return state_.width.value_or(kDefaultWidth);
}

std::uint64_t Widths::in_use() const {
  std::lock_guard lock(mutex_);
  return state_.in_use;
}

void Widths::give_back_locked() noexcept {
  // The in-use count never drops below zero.
  if (state_.in_use > 0) --state_.in_use;
}

Permit::~Permit() {
  if (!armed_) return;
  {
    std::lock_guard lock(widths_->mutex_);
    widths_->give_back_locked();
  }
  widths_->changed_.notify_all();
}

void Permit::release_closing(backoff::Gates& gates, std::string_view url, clock::Duration wait,
                             std::optional<std::uint16_t> status) {
  {
    std::lock_guard lock(widths_->mutex_);
    // The gate is closed while the width mutex is held, following the width-then-gates order,
    // before the permit is returned.
    gates.close(url, wait, status);
    if (armed_) widths_->give_back_locked();
    // The permit is disarmed so its destructor gives nothing back a second time.
    armed_ = false;
  }
  widths_->changed_.notify_all();
}

process::Guarded<Limits>& PROCESS_LIMITS = *new process::Guarded<Limits>;

std::expected<std::shared_ptr<Limits>, error::Error> process_limits(const StopToken& stop) {
  // The value is keyed by the calling process id, so a forked child builds new Limits. A thread
  // finding another one building waits kWaitSlice at a time through stop.
  return PROCESS_LIMITS.current(
      process::current(), [&] { return stop.wait(kWaitSlice); },
      []() -> std::expected<std::shared_ptr<Limits>, error::Error> {
        return std::make_shared<Limits>();
      });
}

}  // namespace velquorin::engine::limits
