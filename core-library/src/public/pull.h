// The row stream of a many-record call. start() spawns one scheduler thread
// that runs the engine's pipeline over the call's records with a Bridge as
// its host; the consumer thread (whoever calls pull) feeds records only
// when the run asks for them, and no more than it asks for, builds each row
// when it is pulled, in input order, and runs every caller callback. The
// scheduler never calls the caller. Records and rows cross in batches: a
// request for input names the room the run has, the consumer answers with
// up to that many records in one message, and the rows ready at one moment
// travel together, so a thread hand-off is paid per batch, not per record.
//
// Threads: the consumer, the scheduler (never detached: joined when the
// stream ends or is destroyed) and the run's workers. Two unbounded
// channels join consumer and scheduler: the pull events (scheduler to
// consumer) and the run's input, reached through the port the scheduler
// hands over first. Sends never block.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/dcheck.h"
#include "core/find.h"
#include "engine/cancel.h"
#include "engine/facade.h"
#include "engine/fork_safe.h"
#include "engine/pipeline.h"
#include "engine/pipeline/ask_all.h"
#include "engine/workers.h"
#include "public/batch.h"
#include "public/engine.h"
#include "public/error.h"
#include "public/options.h"
#include "public/question.h"
#include "public/results/call.h"

namespace velquorin::public_::pull {

namespace pipeline = velquorin::engine::pipeline;

// What a many-record operation hands to start().
struct Call {
  // The call's control block; the operation has set its prices.
  options::Stop stop;
  // Handed to the engine's run unchanged; the stream reads only the batch.
  velquorin::engine::facade::CallSettings run;
  // The most records the call may feed.
  std::optional<std::uint64_t> record_limit;
  // The engine the call runs on, for the question's model.
  std::shared_ptr<const velquorin::engine::facade::Engine> engine;
};

// The scheduler's messages to the consumer, in this order: the run's input
// port (at most once, before everything else; never when the run failed
// before it started), rows in input order with the run's requests for input
// among them, and the outcome, always last.
template <class A>
struct Event {
  using RunPort = pipeline::Port<typename A::Input, typename A::Miss>;
  struct Port {
    RunPort port;
  };
  // The rows the run had ready, in input order, then (when `want` is above
  // 0) its request for up to `want` more inputs, which is answered only
  // after these rows have been handed out.
  struct Rows {
    std::vector<pipeline::RowResult<A>> rows;
    std::size_t want = 0;
  };
  struct Finished {
    std::expected<void, error::Error> outcome;
  };
  std::variant<Port, Rows, Finished> value;
};

// The run's host on the scheduler thread: passes requests for input and
// rows on to the consumer, the rows of one turn of the run in one message
// (with the turn's request for input, when it makes one). A consumer that is
// gone ends the input and stops the run; so does a failed row (a stream
// never continues past one).
template <class A>
class Bridge {
 public:
  explicit Bridge(velquorin::engine::fork_safe::Sender<Event<A>> events)
      : events_(std::move(events)) {}

  // Sends the rows held and a request for up to `room` inputs; true when it
  // reached the consumer.
  bool ask(std::size_t room) { return send(std::max<std::size_t>(room, 1)); }

  // Holds the row for the next message; true (stop) for a failed row.
  bool row(std::size_t, pipeline::RowResult<A> result) {
    const bool failed = !result.has_value();
    rows_.push_back(std::move(result));
    return failed;
  }

  // Sends the rows held; true (stop) when the consumer is gone.
  bool flush() { return !rows_.empty() && !send(0); }

 private:
  bool send(std::size_t want) {
    const std::size_t sent = rows_.size();
    typename Event<A>::Rows message{std::move(rows_), want};
    rows_ = {};
    // The next turn's rows are about as many (a request's worth), so they
    // are collected without growing the buffer row by row.
    rows_.reserve(sent);
    return events_.send(Event<A>{std::move(message)}).has_value();
  }

  velquorin::engine::fork_safe::Sender<Event<A>> events_;
  std::vector<pipeline::RowResult<A>> rows_;
};

// The scheduler thread's body: the engine's run for the call inside the
// engine's diagnostic wrapper, its outcome (a fault below as the defect
// "the engine panicked below the public door") sent last. Everything it was
// given is released before the thread ends, so the consumer sees every
// sender gone only after Finished.
template <class A>
struct Scheduler {
  velquorin::engine::facade::CallSettings run;
  velquorin::engine::Cancel cancel;
  A asker;
  std::shared_ptr<const velquorin::engine::facade::Engine> engine;
  velquorin::engine::fork_safe::Sender<Event<A>> events;

  static void run_owned(std::unique_ptr<Scheduler> self) {
    // Signals belong to the host's threads, not to this one.
    velquorin::engine::workers::enter();
    std::expected<void, error::Error> outcome;
    try {
      outcome = velquorin::engine::workers::with_engine_diagnostics(
          [&]() -> std::expected<void, error::Error> {
            auto ran = self->engine->ask_all(
                self->asker, self->run,
                [&](typename Event<A>::RunPort port) {
                  (void)self->events.send(Event<A>{typename Event<A>::Port{std::move(port)}});
                  return Bridge<A>(self->events.clone());
                },
                self->cancel);
            if (!ran) return std::unexpected(error::Error::from(std::move(ran.error())));
            return {};
          });
    } catch (...) {
      outcome = std::unexpected(error::Error::defect("the engine panicked below the public door"));
    }
    (void)self->events.send(Event<A>{typename Event<A>::Finished{std::move(outcome)}});
    self.reset();
  }
};

// The text of a fed item, of which the run gets an owned copy: the item
// itself when it is text, else its `text` member.
template <class Item>
std::string_view text_of(const Item& item) {
  if constexpr (std::is_convertible_v<const Item&, std::string_view>) {
    return item;
  } else {
    return item.text;
  }
}

// A record source: take(n, out) appends between 1 and n items, or none at
// the end, and answers false once the source has ended (batch::Records).
template <class I>
concept Input = requires(I& in, std::size_t n, std::vector<typename I::Item>& out) {
  typename I::Item;
  { in.take(n, out) } -> std::same_as<bool>;
};

// What a row builder gives: the row, nothing (the record yields no row), or
// the failure that ends the stream.
template <class T>
using Built = std::expected<std::optional<T>, error::Error>;

// Called once per row on the consumer thread with the call's Stop, the
// row's index (rows built so far), the fed item the row belongs to (none
// for a failure of the whole run) and the asker's row.
template <class A, class Item, class T>
using RowBuilder = std::move_only_function<Built<T>(
    options::Stop&, std::size_t, std::optional<Item>, pipeline::RowResult<A>)>;

// A started stream. Used by one thread at a time; destroying it at any time
// stops the run and joins the scheduler thread (see ~Pull).
template <class A, Input I, class T>
class Pull final : public batch::Source<T> {
 public:
  using Item = typename I::Item;
  using Builder = RowBuilder<A, Item, T>;
  using Ev = Event<A>;

  Pull(Call call, I input, Builder builder,
       velquorin::engine::fork_safe::Receiver<Ev> events,
       velquorin::engine::workers::JoinHandle scheduler)
      : stop_(std::move(call.stop)),
        record_limit_(call.record_limit),
        input_(std::move(input)),
        builder_(std::move(builder)),
        events_(std::move(events)),
        scheduler_(std::move(scheduler)),
        one_at_a_time_(call.run.batch && *call.run.batch == 1),
        polls_(stop_.waits_in_slices()) {}

  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;

  // Stops the run and waits for the scheduler thread, forwarding attempt
  // events meanwhile. No error is reported; a fault held from a caller's
  // callback is dropped (a destructor cannot raise it).
  ~Pull() override { (void)join(false); }

  batch::Pulled<T> pull() override {
    for (;;) {
      if (!ready_.empty()) {
        T row = std::move(ready_.front());
        ready_.pop_front();
        return std::expected<T, error::Error>(std::move(row));
      }
      if (!scheduler_) return std::nullopt;
      // A request for input is answered once every row ahead of it has been
      // handed out (so the records taken but not handed out never pass the
      // run's window) and, one at a time, once the last fed record's row has.
      if (want_ > 0 && want_behind_ == 0 && !(one_at_a_time_ && fed_ > returned_)) {
        const std::size_t room = want_;
        want_ = 0;
        feed(room);
      }
      if (!arrived_.empty()) {
        pipeline::RowResult<A> result = arrived_.take();
        if (want_behind_ > 0) --want_behind_;
        if (auto ended = on_row(std::move(result))) return std::move(*ended);
        continue;
      }
      if (stop_.interrupted()) stop_.fire();
      std::optional<Ev> event;
      if (polls_) {
        auto got = events_.recv_timeout(std::chrono::milliseconds(50));
        if (!got && got.error() == velquorin::engine::fork_safe::RecvTimeoutError::Timeout) {
          continue;
        }
        if (got) event = std::move(*got);
      } else {
        event = next_event();
      }
      if (!event) {
        return finishing(std::unexpected(error::Error::defect("the record scheduler ended early")));
      }
      if (auto* port = std::get_if<typename Ev::Port>(&event->value)) {
        port_.emplace(std::move(port->port));
      } else if (auto* rows = std::get_if<typename Ev::Rows>(&event->value)) {
        arrived_.add(std::move(rows->rows));
        if (rows->want > 0) {
          // The run asks again only once its last request was answered.
          VQ_DCHECK(want_ == 0);
          want_ = rows->want;
          want_behind_ = arrived_.size();
        }
      } else {
        return finishing(std::move(std::get<typename Ev::Finished>(event->value).outcome));
      }
    }
  }

  const results::call::Facts* facts() const override {
    return final_facts_ ? &*final_facts_ : nullptr;
  }

 private:
  // The next event, or nothing once every sender is gone. The scheduler
  // often answers within microseconds (rows and a request for input follow
  // a fed batch quickly), so the thread looks again a few times, yielding in
  // between, before it sleeps in the channel.
  std::optional<Ev> next_event() {
    for (int i = 0; i < kLooks; ++i) {
      auto got = events_.recv_timeout(std::chrono::nanoseconds(0));
      if (got) return std::move(*got);
      if (got.error() == velquorin::engine::fork_safe::RecvTimeoutError::Disconnected) {
        return std::nullopt;
      }
      std::this_thread::yield();
    }
    return events_.recv();
  }
  static constexpr int kLooks = 64;

  // Builds one row; gives the stream's last result when the row ended it.
  std::optional<batch::Pulled<T>> on_row(pipeline::RowResult<A> result) {
    std::optional<Item> item;
    const bool whole_run =
        !result && std::holds_alternative<typename pipeline::Failed<typename A::Miss>::Run>(
                       result.error().value);
    if (!whole_run && !fed_items_.empty()) {
      item.emplace(std::move(fed_items_.front()));
      fed_items_.pop_front();
    }
    Built<T> built = builder_(stop_, static_cast<std::size_t>(returned_), std::move(item),
                              std::move(result));
    if (stop_.observer_panicked()) return end(error::Error::cancelled());
    if (!built) return end(std::move(built.error()));
    ++returned_;
    stop_.call_facts().finished_records(1);
    if (*built) ready_.push_back(std::move(**built));
    return std::nullopt;
  }

  // Answers the run's request for up to `room` inputs: the next records
  // (one at a time when the batch is 1), the record limit's miss in place of
  // a record past it, or the end. Takes no record past the first one over
  // the limit.
  void feed(std::size_t room) {
    using RunEvent = pipeline::Event<typename A::Input, typename A::Miss>;
    std::size_t n = one_at_a_time_ ? 1 : room;
    if (record_limit_ && *record_limit_ - fed_ < n) {
      n = static_cast<std::size_t>(*record_limit_ - fed_) + 1;
    }
    taken_.clear();
    if (!input_ended_) input_ended_ = !input_.take(n, taken_);
    if (taken_.empty()) {
      if (port_) (void)port_->send(RunEvent{typename RunEvent::End{}});
      return;
    }
    // The source gives no more than it was asked for.
    VQ_DCHECK(taken_.size() <= n);
    pipeline::Inputs<typename A::Input, typename A::Miss> inputs;
    inputs.items.reserve(taken_.size());
    for (Item& item : taken_) {
      if (record_limit_ && fed_ >= *record_limit_) {
        // The count never passes the limit, so it names the limit.
        inputs.miss.emplace(typename A::Miss{engine::over_record_limit(fed_)});
        break;
      }
      inputs.items.push_back(typename A::Input{std::string(text_of(item)), fed_});
      fed_items_.push_back(std::move(item));
      ++fed_;
    }
    taken_.clear();
    if (port_) (void)port_->send(RunEvent{std::move(inputs)});
  }

  // Ends the stream early with `failure`.
  batch::Pulled<T> end(error::Error failure) {
    (void)join(true);
    want_ = 0;
    arrived_.clear();
    auto finished = stop_.finish(std::expected<void, error::Error>(std::unexpect, std::move(failure)));
    final_facts_ = stop_.facts();
    return std::expected<T, error::Error>(
        std::unexpect, error::Error::with_facts(std::move(finished.error()), *final_facts_));
  }

  // The scheduler's outcome (or the early end) through the join, the call's
  // closing half and its facts.
  batch::Pulled<T> finishing(std::expected<void, error::Error> outcome) {
    if (auto joined = join(true); !joined) outcome = std::move(joined);
    auto finished = stop_.finish(std::move(outcome));
    final_facts_ = stop_.facts();
    if (finished) return std::nullopt;
    return std::expected<T, error::Error>(
        std::unexpect, error::Error::with_facts(std::move(finished.error()), *final_facts_));
  }

  // Stops the run and joins the scheduler thread; with `resume`, raises a
  // held callback fault afterwards.
  std::expected<void, error::Error> join(bool resume) {
    if (!scheduler_) return {};
    velquorin::engine::workers::JoinHandle handle = std::move(*scheduler_);
    scheduler_.reset();
    stop_.fire();
    port_.reset();
    for (;;) {
      stop_.drain_attempts();
      auto got = events_.recv_timeout(std::chrono::milliseconds(50));
      if (!got && got.error() == velquorin::engine::fork_safe::RecvTimeoutError::Disconnected) {
        break;
      }
    }
    std::expected<void, error::Error> result;
    if (std::exception_ptr fault = handle.join()) {
      result = std::unexpected(error::Error::defect("the record scheduler panicked"));
    }
    stop_.drain_attempts();
    if (resume) stop_.resume_panic_after_join();
    return result;
  }

  options::Stop stop_;
  std::optional<std::uint64_t> record_limit_;
  std::optional<results::call::Facts> final_facts_;
  // Items fed whose rows have not arrived, kept whole for their rows.
  std::deque<Item> fed_items_;
  // Built rows not yet handed out.
  std::deque<T> ready_;
  // Rows received and not yet built, in input order, kept in the batches
  // they came in.
  class Arrived {
   public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void add(std::vector<pipeline::RowResult<A>> rows) {
      if (rows.empty()) return;
      size_ += rows.size();
      batches_.push_back(std::move(rows));
    }
    pipeline::RowResult<A> take() {
      pipeline::RowResult<A> row = std::move(batches_.front()[at_]);
      --size_;
      if (++at_ == batches_.front().size()) {
        batches_.pop_front();
        at_ = 0;
      }
      return row;
    }
    void clear() noexcept {
      batches_.clear();
      at_ = 0;
      size_ = 0;
    }

   private:
    std::deque<std::vector<pipeline::RowResult<A>>> batches_;
    // The next row of the front batch.
    std::size_t at_ = 0;
    std::size_t size_ = 0;
  };
  Arrived arrived_;
  // Records taken from the input by the last feed.
  std::vector<Item> taken_;
  I input_;
  Builder builder_;
  velquorin::engine::fork_safe::Receiver<Ev> events_;
  std::optional<typename Ev::RunPort> port_;
  std::uint64_t fed_ = 0;
  std::uint64_t returned_ = 0;
  // Present from start until the stream ends.
  std::optional<velquorin::engine::workers::JoinHandle> scheduler_;
  bool one_at_a_time_;
  // Whether the wait must wake every 50 ms for the consumer's callbacks.
  bool polls_;
  // The input has said it has ended.
  bool input_ended_ = false;
  // The room of the run's request for input not yet answered (0: none),
  // and how many arrived rows it waits behind.
  std::size_t want_ = 0;
  std::size_t want_behind_ = 0;
};

// The failure of a stream whose scheduler thread could not be created: the
// defect "the record scheduler could not start".
error::Error scheduler_not_started();

// Starts the stream: spawns the scheduler thread over the call's run and
// gives the stream. Reads no record. A thread that cannot be created is the
// failed start scheduler_not_started(), given by the stream's first pull
// like every other refusal before the start, never a fault thrown at the
// caller.
template <class T, class A, Input I>
std::unique_ptr<batch::Source<T>> start(Call call, A asker, I input,
                                        RowBuilder<A, typename I::Item, T> builder) {
  auto [tx, rx] = velquorin::engine::fork_safe::channel<Event<A>>();
  auto state = std::make_unique<Scheduler<A>>(Scheduler<A>{
      .run = call.run,
      .cancel = call.stop.shared(),
      .asker = std::move(asker),
      .engine = call.engine,
      .events = std::move(tx)});
  std::optional<velquorin::engine::workers::JoinHandle> spawned;
  try {
    spawned.emplace(velquorin::engine::workers::spawn(
        [state = std::move(state)]() mutable { Scheduler<A>::run_owned(std::move(state)); }));
  } catch (const std::runtime_error&) {
    return std::make_unique<batch::FailedStart<T>>(scheduler_not_started());
  }
  velquorin::engine::workers::JoinHandle handle = std::move(*spawned);
  return std::make_unique<Pull<A, I, T>>(std::move(call), std::move(input), std::move(builder),
                                         std::move(rx), std::move(handle));
}

// The engine side of a find call, the work that Stop::run_call runs (inside
// its diagnostic wrapper, on the calling thread, with `cancel` carrying the
// call's interruption test): the engine asks the find, then the observer
// is shown the find's question and choice. Errors: the engine's, converted;
// the observation's (the found result is then dropped).
std::expected<velquorin::engine::facade::Found, error::Error> found(
    options::Stop& stop, const velquorin::engine::Cancel& cancel,
    const velquorin::engine::facade::Engine& engine, const question::Question& question,
    const core::find::Find& find);

}  // namespace velquorin::public_::pull
