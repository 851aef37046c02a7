// A call's options and its control block. The caller describes the call with
// CallOptions (deadline, cancel token, interrupt check, observers, shared
// context, batch, request budgets); Stop::begin turns them into the engine's
// stop handle and the call's facts and keeps the caller's callbacks, which
// run only on the thread that runs or pulls the call (the consumer thread).
//
// A fault is a C++ exception. One raised by a caller's callback never
// unwinds through the engine: the first is held, the call is stopped at once
// (a run that keeps sending after its observer failed pays for answers
// nobody reads), no further callback runs, and the fault is raised again on
// the consumer thread once the engine's threads are joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/batch.h"
#include "core/result/attempt.h"
#include "core/settings.h"
#include "engine/call_facts.h"
#include "engine/cancel.h"
#include "engine/error.h"
#include "engine/workers.h"
#include "public/error.h"
#include "public/results/call.h"
#include "public/results/observation.h"

namespace velquorin::public_::options {

// A shared stop flag: copies share it, any thread may set it, nothing clears
// it. Lock-free.
class CancelToken {
 public:
  static CancelToken make() { return CancelToken(); }
  void cancel() const noexcept { flag_->store(true); }
  bool is_cancelled() const noexcept { return flag_->load(); }
  // The flag itself, which the engine reads as the call's parent flag.
  std::shared_ptr<const std::atomic<bool>> flag() const noexcept { return flag_; }

 private:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

using InterruptCheck = std::function<bool()>;
using Observer = std::function<void(const results::observation::RecordObservation&)>;
using AttemptCallback = std::function<void(const core::result::attempt::AttemptObservation&)>;

// The longest a worker waits for room in a full attempt channel before its
// attempt event is dropped.
inline constexpr std::chrono::milliseconds kAttemptWaitLimit{2000};

// Every option absent by default. Empty callbacks count as absent.
struct CallOptions {
  // A budget counted from the moment the call begins, or from
  // `deadline_from` when that is set.
  std::optional<velquorin::engine::error::Budget> deadline;
  // The instant the budget counts from in place of the call's start, so
  // that calls made one after another on behalf of one caller share one
  // deadline; the deadline error still names the budget.
  std::optional<std::chrono::steady_clock::time_point> deadline_from;
  std::optional<CancelToken> cancel;
  InterruptCheck interrupt_check;
  Observer observer;
  AttemptCallback attempt_observer;
  std::optional<std::string> context;
  std::optional<core::batch::Setting> batch;
  // A further limit on this call's requests, and a further shared budget
  // they are counted against; handed unchanged to the engine.
  std::optional<std::uint64_t> request_limit;
  std::optional<velquorin::engine::SecondBudget> request_budget;
  // Annotate only: a record whose every member failed is handed on with
  // its failed answers and the stream goes on, instead of ending the call
  // with "a backend question failed in a batch". Callers that show each
  // row's failures beside the others' answers set it.
  bool keep_failed_records = false;

  // -1 clears the deadline; 0 to 4294967295000 sets a budget of that many
  // milliseconds; anything else is a usage error naming the number.
  [[nodiscard]] static std::expected<CallOptions, error::Error> deadline_millis(
      CallOptions options, std::int64_t millis);
  // The usage error "OPERATION does not take a shared context" when the
  // options carry one.
  [[nodiscard]] std::expected<void, error::Error> without_context(std::string_view operation) const;
};

// The control block of one call. Made by begin() on the consumer thread,
// which alone runs the caller's callbacks (interrupted, observe,
// drain_attempts, finish, run_call); fire() and shared() may be used from
// any thread. Movable; the engine handles it gives out keep working after a
// move.
class Stop {
 public:
  // The block of a call: new call facts, the deadline counted from now (or
  // from the options' `deadline_from`), the cancel token's flag as parent
  // flag, the request budgets, and the attempt channel (room for 32 events)
  // when there is an attempt observer. Fails
  // with the usage error "the clock cannot name a deadline this far away",
  // or with "the call was cancelled" when the token is already set.
  [[nodiscard]] static std::expected<Stop, error::Error> begin(CallOptions options);

  Stop(Stop&&) noexcept = default;
  // Not assignable: the block being replaced would leave its attempt
  // senders waiting.
  Stop& operator=(Stop&&) = delete;
  ~Stop();

  // Forwards queued attempt events, then: true when the cancel token is set;
  // else the interrupt check's answer (run at diagnostic depth 0); a check
  // that faults has its fault held and counts as a stop.
  bool interrupted();
  // Stops the call on every handle shared from this block.
  void fire() const noexcept { cancel_.stop(); }
  // A handle for another thread: the same flags, deadline, budgets, facts
  // and attempt sink; none of the caller's callbacks.
  velquorin::engine::Cancel shared() const { return cancel_.clone(); }
  // The call's facts now, with the block's prices.
  results::call::Facts facts() const;
  const velquorin::engine::call_facts::CallFacts& call_facts() const noexcept {
    return *cancel_.context().call_facts();
  }
  // The engine's prices, set by the operation before it runs the call.
  void set_prices(std::optional<results::call::Prices> prices) { prices_ = prices; }

  // Hands one observation to the observer (diagnostic depth 0), unless there
  // is none or a fault is held. A fault of the observer is held and stops
  // the call.
  void observe(const results::observation::RecordObservation& event);
  // Whether the call has an observer: producers compute nothing for a call
  // without one.
  bool has_observer() const noexcept;
  // Whether the call has an interrupt check or an attempt observer, the
  // callbacks that must run on the consumer thread while it waits: its
  // waits then wake every 50 ms.
  bool waits_in_slices() const noexcept;
  // Hands every queued attempt event to the attempt observer without
  // waiting; events are dropped while a fault is held or without observer.
  void drain_attempts();
  bool observer_panicked() const;
  // Keeps `fault` unless one is held already.
  void hold_panic(std::exception_ptr fault);
  // Unless the thread is already unwinding: raises the held fault again,
  // after freezing the call's elapsed time.
  void resume_panic_after_join();

  // The closing half of every call: forwards the queued attempt events,
  // freezes the elapsed time, raises a held fault again (the outcome is
  // dropped), and turns any outcome into "the call was cancelled" when the
  // cancel token is set.
  template <class T>
  [[nodiscard]] std::expected<T, error::Error> finish(std::expected<T, error::Error> outcome);

  // Runs `work(const engine::Cancel&)`, which gives std::expected<T,
  // error::Error>, on this thread with the block's stop handle (the host
  // check attached) and its faults contained: a fault of the work is the
  // defect "the engine panicked below the public door". Finishes the call,
  // counts one finished record on success, and gives the value or the error
  // with the call's facts. A held callback fault is raised again instead.
  template <class F>
  [[nodiscard]] auto run_call(F&& work)
      -> std::expected<results::call::Call<typename std::invoke_result_t<
                           F, const velquorin::engine::Cancel&>::value_type>,
                       error::Error>;

 private:
  // Attempt events waiting for the consumer thread.
  struct AttemptChannel;
  // What stays put when the block moves: the host check refers to it.
  struct Callbacks;

  Stop() = default;

  velquorin::engine::Cancel cancel_;
  std::optional<results::call::Prices> prices_;
  std::unique_ptr<Callbacks> callbacks_;
};

// Defined here for the templates; not part of the interface.
struct Stop::AttemptChannel {
  static constexpr std::size_t kCapacity = 32;
  std::mutex mutex;
  std::condition_variable room;
  std::deque<core::result::attempt::AttemptObservation> events;  // guarded by mutex
  bool receiver_gone = false;                                      // guarded by mutex
};

// The caller's side of the block. It stays put when the Stop moves, so the
// host check given to the engine can refer to it.
struct Stop::Callbacks {
  InterruptCheck interrupt_check;
  Observer observer;
  AttemptCallback attempt_observer;
  std::optional<CancelToken> token;
  // Another handle on the call's stop flag.
  velquorin::engine::Cancel stopper;
  std::shared_ptr<AttemptChannel> attempts;
  // What the engine's stop handle asks on the consumer thread.
  std::function<bool()> host_check;
  // What it runs there even while requests are in flight: the attempt
  // events, whose senders (workers) wait while the channel is full.
  std::function<void()> host_drain;
  mutable std::mutex panic_mutex;
  std::exception_ptr panic;  // guarded by panic_mutex

  bool interrupted();
  void observe(const results::observation::RecordObservation& event);
  void drain_attempts();
  bool panicked() const;
  // Holds `fault` unless one is held; stops the call either way.
  void hold(std::exception_ptr fault);
  std::exception_ptr take();
};

inline bool Stop::has_observer() const noexcept {
  return callbacks_ && static_cast<bool>(callbacks_->observer);
}

inline bool Stop::waits_in_slices() const noexcept {
  return callbacks_ && (static_cast<bool>(callbacks_->interrupt_check) || callbacks_->attempts);
}

template <class T>
[[nodiscard]] std::expected<T, error::Error> Stop::finish(std::expected<T, error::Error> outcome) {
  drain_attempts();
  call_facts().finish();
  if (std::exception_ptr fault = callbacks_->take()) std::rethrow_exception(fault);
  if (callbacks_->token && callbacks_->token->is_cancelled()) return std::unexpected(error::Error::cancelled());
  return outcome;
}

template <class F>
auto Stop::run_call(F&& work) -> std::expected<
    results::call::Call<typename std::invoke_result_t<F, const velquorin::engine::Cancel&>::value_type>,
    error::Error> {
  using T = typename std::invoke_result_t<F, const velquorin::engine::Cancel&>::value_type;
  std::expected<T, error::Error> outcome = [&]() -> std::expected<T, error::Error> {
    const velquorin::engine::Cancel derived =
        cancel_.with_check(callbacks_->host_check, callbacks_->host_drain);
    auto contained = [&]() -> std::expected<T, error::Error> {
      try {
        return velquorin::engine::workers::with_engine_diagnostics(
            [&]() -> std::expected<T, error::Error> { return work(derived); });
      } catch (...) {
        return std::unexpected(error::Error::defect("the engine panicked below the public door"));
      }
    };
    return finish(contained());
  }();
  if (outcome) call_facts().finished_records(1);
  results::call::Facts facts = this->facts();
  if (!outcome) return std::unexpected(error::Error::with_facts(std::move(outcome.error()), facts));
  return results::call::Call<T>{std::move(*outcome), std::move(facts)};
}

}  // namespace velquorin::public_::options
