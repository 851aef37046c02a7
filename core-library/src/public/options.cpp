/*
 * Turns a call's options into the engine's stop handle and keeps the caller's callbacks beside it.
 * Stop::begin moves the callbacks into a heap-held Callbacks and gives the engine Cancel fresh
 * call facts, the deadline, the token's flag as parent and the request budgets. With an attempt
 * observer it also builds a bounded channel that worker threads fill and the consumer thread
 * drains. Each caller callback runs through caller_fault, so an exception becomes one held fault
 * that also stops the call until take hands it back.
 */
#include "public/options.h"

#include <chrono>
#include <limits>

namespace velquorin::public_::options {

namespace clock = velquorin::engine::clock;
using error::Error;

std::expected<CallOptions, Error> CallOptions::deadline_millis(CallOptions options,
                                                               std::int64_t millis) {
  constexpr std::int64_t kMaxMillis = core::settings::kMaxDeadlineMs;
  // -1 is the one negative value accepted: it clears any deadline already set instead of failing.
  if (millis == -1) {
    options.deadline.reset();
    return options;
  }
  // Every other value below zero, down to the int64 minimum, fails, as does anything past
  // core::settings::kMaxDeadlineMs; the message states that maximum in whole seconds.
  if (millis < 0 || millis > kMaxMillis) {
    return std::unexpected(Error::usage("a deadline of " + std::to_string(millis) +
                                        " milliseconds is not -1, 0, or a positive budget of at "
                                        "most " +
                                        std::to_string(kMaxMillis / 1000) + " seconds"));
  }
  // The value is non-negative here, so the unsigned cast keeps it; 1500 ms splits into 1 s and 500
  // * 1'000'000 = 500'000'000 ns.
  const auto ms = static_cast<std::uint64_t>(millis);
  options.deadline = velquorin::engine::error::Budget{
      ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  return options;
}

std::expected<void, Error> CallOptions::without_context(std::string_view operation) const {
  if (context) return std::unexpected(Error::usage(std::string(operation) + " does not take a shared context"));
  return {};
}

namespace {

// The budget as a duration, or nothing past the clock's range.
std::optional<clock::Duration> length_of(const velquorin::engine::error::Budget& b) {
  // The largest whole-second count whose nanoseconds fit in the clock's rep, less one so that
  // adding the sub-second nanoseconds cannot overflow.
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<clock::Duration::rep>::max() / 1'000'000'000 - 1);
  if (b.seconds > kMaxSeconds) return std::nullopt;
  return std::chrono::seconds(b.seconds) + std::chrono::nanoseconds(b.nanoseconds);
}

}  // namespace

std::expected<Stop, Error> Stop::begin(CallOptions options) {
  Stop stop;
  // Callbacks lives on the heap so the self pointer captured below stays valid when the Stop is
  // moved.
  stop.callbacks_ = std::make_unique<Callbacks>();
  Callbacks& cb = *stop.callbacks_;
  cb.interrupt_check = std::move(options.interrupt_check);
  cb.observer = std::move(options.observer);
  cb.attempt_observer = std::move(options.attempt_observer);
  velquorin::engine::Cancel& cancel = stop.cancel_;
  cancel.context().set_call_facts(velquorin::engine::call_facts::CallFacts::make());
  if (cb.attempt_observer) {
    cb.attempts = std::make_shared<AttemptChannel>();
    // Worker threads send here; a full channel makes them wait for the
    // consumer. The consumer drains only between its own stop tests, and
    // none runs while it joins the run's workers, so the wait is bounded:
    // past kAttemptWaitLimit the event is dropped rather than the worker
    // (and with it the join) held forever.
    std::weak_ptr<AttemptChannel> sink_end = cb.attempts;
    // The engine's observer holds only a weak pointer; once the Callbacks and its shared channel
    // are gone, lock fails and sends are ignored.
    cancel.context().set_observer(std::make_shared<const velquorin::engine::AttemptObserver>(
        [sink_end](const core::result::attempt::AttemptObservation& event) {
          std::shared_ptr<AttemptChannel> channel = sink_end.lock();
          if (!channel) return;
          std::unique_lock lock(channel->mutex);
          const auto give_up = std::chrono::steady_clock::now() + kAttemptWaitLimit;
          while (!channel->receiver_gone && channel->events.size() >= AttemptChannel::kCapacity) {
            if (std::chrono::steady_clock::now() >= give_up) return;
            channel->room.wait_for(lock, velquorin::engine::kWaitSlice);
          }
          if (channel->receiver_gone) return;
          channel->events.push_back(event);
        }));
  }
  if (options.deadline) {
    const std::optional<clock::Duration> length = length_of(*options.deadline);
    // A missing length and an instant past the clock's range from checked_add both give the usage
    // error; the start is deadline_from when given, else the token clock's now.
    const std::optional<clock::Instant> at =
        length ? clock::checked_add(options.deadline_from.value_or(cancel.token().clock().now()),
                                    *length)
               : std::nullopt;
    if (!at) return std::unexpected(Error::usage("the clock cannot name a deadline this far away"));
    cancel.token().set_deadline(*at, *options.deadline);
  }
  if (options.cancel) cancel.token().set_parent(options.cancel->flag());
  cancel.context().set_extra_request_limit(options.request_limit);
  cancel.context().set_second_budget(std::move(options.request_budget));
  cb.token = std::move(options.cancel);
  if (cb.token && cb.token->is_cancelled()) return std::unexpected(Error::cancelled());
  cb.stopper = cancel.clone();
  Callbacks* self = &cb;
  // Both capture the heap Callbacks, not the Stop; run_call hands them to the engine through
  // with_check.
  cb.host_check = [self] { return self->interrupted(); };
  cb.host_drain = [self] { self->drain_attempts(); };
  return stop;
}

Stop::~Stop() {
  if (!callbacks_ || !callbacks_->attempts) return;
  AttemptChannel& channel = *callbacks_->attempts;
  {
    std::lock_guard lock(channel.mutex);
    // The flag is set under the lock, so a waiting sender that wakes sees receiver_gone and
    // returns instead of pushing; clearing drops events nobody will drain.
    channel.receiver_gone = true;
    channel.events.clear();
  }
  channel.room.notify_all();
}

bool Stop::interrupted() { return callbacks_->interrupted(); }

results::call::Facts Stop::facts() const {
  return results::call::Facts::of(call_facts().snapshot(), prices_);
}

void Stop::observe(const results::observation::RecordObservation& event) {
  callbacks_->observe(event);
}

void Stop::drain_attempts() { callbacks_->drain_attempts(); }

bool Stop::observer_panicked() const { return callbacks_->panicked(); }

void Stop::hold_panic(std::exception_ptr fault) { callbacks_->hold(std::move(fault)); }

void Stop::resume_panic_after_join() {
  // While another exception unwinds this thread, the held fault stays in place rather than being
  // raised.
  if (std::uncaught_exceptions() > 0) return;
  if (std::exception_ptr fault = callbacks_->take()) {
    call_facts().finish();
    std::rethrow_exception(fault);
  }
}

namespace {

// Runs one caller callback at diagnostic depth 0; its fault comes back as a
// value.
template <class F>
std::exception_ptr caller_fault(F&& callback) {
  try {
    velquorin::engine::workers::with_host_diagnostics(std::forward<F>(callback));
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

bool Stop::Callbacks::interrupted() {
  drain_attempts();
  // The token is tested before the check, so a set token answers true without running
  // interrupt_check.
  if (token && token->is_cancelled()) return true;
  if (!interrupt_check) return false;
  bool stop = false;
  if (std::exception_ptr fault = caller_fault([&] { stop = interrupt_check(); })) {
    hold(std::move(fault));
    return true;
  }
  return stop;
}

void Stop::Callbacks::observe(const results::observation::RecordObservation& event) {
  if (!observer || panicked()) return;
  if (std::exception_ptr fault = caller_fault([&] { observer(event); })) hold(std::move(fault));
}

void Stop::Callbacks::drain_attempts() {
  if (!attempts) return;
  for (;;) {
    std::optional<core::result::attempt::AttemptObservation> event;
    {
      std::lock_guard lock(attempts->mutex);
      if (attempts->events.empty()) return;
      event = std::move(attempts->events.front());
      attempts->events.pop_front();
    }
    // The lock is released before notifying and before the callback runs, so senders can refill
    // the channel while the observer works.
    attempts->room.notify_one();
    // Events are still popped while a fault is held or without an observer, so senders waiting on
    // a full channel are freed even though their events are dropped.
    if (!attempt_observer || panicked()) continue;
    if (std::exception_ptr fault = caller_fault([&] { attempt_observer(*event); })) {
      hold(std::move(fault));
    }
  }
}

bool Stop::Callbacks::panicked() const {
  std::lock_guard lock(panic_mutex);
  return panic != nullptr;
}

void Stop::Callbacks::hold(std::exception_ptr fault) {
  {
    std::lock_guard lock(panic_mutex);
    // Only the first fault is kept; later ones are discarded.
    if (!panic) panic = std::move(fault);
  }
  stopper.stop();
}

std::exception_ptr Stop::Callbacks::take() {
  std::lock_guard lock(panic_mutex);
  // This clears the slot, so the fault is raised at most once.
  return std::exchange(panic, nullptr);
}

}  // namespace velquorin::public_::options
