#include "public/pull.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/dcheck.h"
#include "engine/pipeline/ask_all.h"
#include "public/bulk/observation.h"

namespace velquorin::public_::pull {

namespace fork_safe = velquorin::engine::fork_safe;
namespace workers = velquorin::engine::workers;

// The run's host on the scheduler thread: passes requests for input and
// rows on to the consumer, the rows of one turn of the run in one message
// (with the turn's request for input, when it makes one). A consumer that
// is gone ends the input and stops the run; so does a failed row (a stream
// never continues past one).
class Bridge final : public erased::Host {
 public:
  Bridge(fork_safe::Sender<Event> events, MakeBatch make_batch)
      : events_(std::move(events)), make_batch_(make_batch) {}

  // Sends the rows held and a request for up to `room` inputs; true when it
  // reached the consumer.
  bool ask(std::size_t room) override { return send(std::max<std::size_t>(room, 1)); }

  // Holds the row for the next message; true (stop) for a failed row.
  bool row(std::size_t, erased::Row result) override {
    const bool failed = !result.has_value();
    // A turn's rows are about as many as the last turn's (a request's
    // worth), so they are collected without growing the batch row by row.
    if (!rows_) rows_ = make_batch_(last_);
    rows_->add(std::move(result));
    return failed;
  }

  // Sends the rows held; true (stop) when the consumer is gone.
  bool flush() override { return rows_ && !send(0); }

 private:
  bool send(std::size_t want) {
    if (rows_) last_ = rows_->size();
    return events_.send(Event{Event::Rows{std::move(rows_), want}}).has_value();
  }

  fork_safe::Sender<Event> events_;
  MakeBatch make_batch_;
  // The rows of this turn; none until the first.
  std::unique_ptr<Batch> rows_;
  std::size_t last_ = 0;
};

namespace {

// The scheduler thread's state, moved in by spawn and owned by the thread.
struct Scheduled {
  velquorin::engine::facade::CallSettings run;
  velquorin::engine::Cancel cancel;
  std::unique_ptr<erased::Asker> asker;
  MakeBatch make_batch;
  std::shared_ptr<const velquorin::engine::facade::Engine> engine;
  fork_safe::Sender<Event> events;
};

// The scheduler thread's body: the engine's run for the call inside the
// engine's diagnostic wrapper, its outcome (a fault below as the defect
// "the engine panicked below the public door") sent last. Everything it was
// given is released before the thread ends, so the consumer sees every
// sender gone only after Finished.
void run_scheduled(std::unique_ptr<Scheduled> self) {
  // Signals belong to the host's threads, not to this one.
  workers::enter();
  std::expected<void, error::Error> outcome;
  try {
    outcome = workers::with_engine_diagnostics([&]() -> std::expected<void, error::Error> {
      std::optional<Bridge> bridge;
      auto ran = velquorin::engine::facade::ask_erased(
          *self->engine, *self->asker, self->run,
          [&](Event::RunPort port) -> erased::Host& {
            // The consumer is gone only after it stopped the run; the port
            // then has no one to go to.
            static_cast<void>(self->events.send(Event{Event::Port{std::move(port)}}));
            return bridge.emplace(self->events.clone(), self->make_batch);
          },
          self->cancel);
      if (!ran) return std::unexpected(error::Error::from(std::move(ran.error())));
      return {};
    });
  } catch (...) {
    outcome = std::unexpected(error::Error::defect("the engine panicked below the public door"));
  }
  // A consumer that has gone no longer waits for the outcome.
  static_cast<void>(self->events.send(Event{Event::Finished{std::move(outcome)}}));
  self.reset();
}

// How many times the consumer looks for an event, yielding in between,
// before it sleeps in the channel.
constexpr int kLooks = 64;

}  // namespace

std::optional<Started> spawn(Call& call, std::unique_ptr<erased::Asker> asker,
                             MakeBatch make_batch) {
  auto [tx, rx] = fork_safe::channel<Event>();
  auto state = std::make_unique<Scheduled>(Scheduled{.run = call.run,
                                                     .cancel = call.stop.shared(),
                                                     .asker = std::move(asker),
                                                     .make_batch = make_batch,
                                                     .engine = call.engine,
                                                     .events = std::move(tx)});
  try {
    workers::JoinHandle handle = workers::spawn(
        [state = std::move(state)]() mutable { run_scheduled(std::move(state)); });
    return Started{.events = std::move(rx), .scheduler = std::move(handle)};
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

Stream::Stream(Call call, Started started)
    : stop_(std::move(call.stop)),
      record_limit_(call.record_limit),
      events_(std::move(started.events)),
      scheduler_(std::move(started.scheduler)),
      one_at_a_time_(call.run.batch && *call.run.batch == 1),
      polls_(stop_.waits_in_slices()) {}

Stream::~Stream() {
  // Nobody is left to take a scheduler fault; the thread is joined either way.
  static_cast<void>(join(false));
}

std::optional<std::expected<void, error::Error>> Stream::advance(Side& side) {
  for (;;) {
    if (!scheduler_) return std::expected<void, error::Error>();
    // A request for input is answered once every row ahead of it has been
    // handed out (so the records taken but not handed out never pass the
    // run's window) and, one at a time, once the last fed record's row has.
    if (want_ > 0 && want_behind_ == 0 && !(one_at_a_time_ && fed_ > returned_)) {
      const std::size_t room = want_;
      want_ = 0;
      feed(side, room);
    }
    if (!arrived_.empty()) {
      if (want_behind_ > 0) --want_behind_;
      return on_row(side);
    }
    if (stop_.interrupted()) stop_.fire();
    std::optional<Event> event;
    if (polls_) {
      auto got = events_.recv_timeout(std::chrono::milliseconds(50));
      if (!got && got.error().kind() == fork_safe::RecvTimeoutError::Kind::Timeout) continue;
      if (got) event = std::move(*got);
    } else {
      event = next_event();
    }
    if (!event) {
      return finishing(std::unexpected(error::Error::defect("the record scheduler ended early")));
    }
    if (auto* port = std::get_if<Event::Port>(&event->value)) {
      port_.emplace(std::move(port->port));
    } else if (auto* rows = std::get_if<Event::Rows>(&event->value)) {
      arrived_.add(std::move(rows->rows));
      if (rows->want > 0) {
        // The run asks again only once its last request was answered.
        VQ_DCHECK(want_ == 0);
        want_ = rows->want;
        want_behind_ = arrived_.size();
      }
    } else {
      return finishing(std::move(std::get<Event::Finished>(event->value).outcome));
    }
  }
}

// The scheduler often answers within microseconds (rows and a request for
// input follow a fed batch quickly), so the thread looks again a few times,
// yielding in between, before it sleeps in the channel.
std::optional<Event> Stream::next_event() {
  for (int i = 0; i < kLooks; ++i) {
    auto got = events_.recv_timeout(std::chrono::nanoseconds(0));
    if (got) return std::move(*got);
    if (got.error().kind() == fork_safe::RecvTimeoutError::Kind::Disconnected) return std::nullopt;
    std::this_thread::yield();
  }
  return events_.recv();
}

std::optional<std::expected<void, error::Error>> Stream::on_row(Side& side) {
  // The builder moves the row out, so it leaves the queue even when the
  // builder throws: a later pull must never build it again for the next
  // record.
  struct PopOnExit {
    Arrived& arrived;
    ~PopOnExit() { arrived.pop(); }
  };
  auto built = [&] {
    PopOnExit pop{arrived_};
    return side.build(stop_, static_cast<std::size_t>(returned_), arrived_.front(),
                      arrived_.at());
  }();
  if (stop_.observer_panicked()) return end(error::Error::cancelled());
  if (!built) return end(std::move(built.error()));
  ++returned_;
  stop_.call_facts().finished_records(1);
  return std::nullopt;
}

// The next records (one at a time when the batch is 1), the record limit's
// miss in place of a record past it, or the end. Takes no record past the
// first one over the limit.
void Stream::feed(Side& side, std::size_t room) {
  using RunEvent = erased::ErasedEvent;
  std::size_t n = one_at_a_time_ ? 1 : room;
  if (record_limit_ && *record_limit_ - fed_ < n) {
    n = static_cast<std::size_t>(*record_limit_ - fed_) + 1;
  }
  std::size_t taken = 0;
  if (!input_ended_) {
    const Side::Taken took = side.take(n);
    taken = took.count;
    input_ended_ = took.ended;
  }
  if (taken == 0) {
    if (port_) (void)port_->send(RunEvent{RunEvent::End{}});
    return;
  }
  // The source gives no more than it was asked for.
  VQ_DCHECK(taken <= n);
  std::size_t admitted = taken;
  if (record_limit_ && *record_limit_ - fed_ < admitted) {
    admitted = static_cast<std::size_t>(*record_limit_ - fed_);
  }
  pipeline::Inputs<erased::Box, erased::Box> inputs;
  inputs.items.reserve(admitted);
  side.hand(admitted, fed_, inputs.items);
  fed_ += admitted;
  if (admitted < taken) inputs.miss.emplace(side.over_limit(fed_));
  if (port_) (void)port_->send(RunEvent{std::move(inputs)});
}

std::expected<void, error::Error> Stream::end(error::Error failure) {
  // The stream fails with `failure`, which ended it; a scheduler fault met
  // while joining does not replace it.
  static_cast<void>(join(true));
  want_ = 0;
  arrived_.clear();
  auto finished =
      stop_.finish(std::expected<void, error::Error>(std::unexpect, std::move(failure)));
  final_facts_ = stop_.facts();
  return std::unexpected(error::Error::with_facts(std::move(finished.error()), *final_facts_));
}

std::expected<void, error::Error> Stream::finishing(std::expected<void, error::Error> outcome) {
  if (auto joined = join(true); !joined) outcome = std::move(joined);
  auto finished = stop_.finish(std::move(outcome));
  final_facts_ = stop_.facts();
  if (finished) return {};
  return std::unexpected(error::Error::with_facts(std::move(finished.error()), *final_facts_));
}

std::expected<void, error::Error> Stream::join(bool resume) {
  if (!scheduler_) return {};
  workers::JoinHandle handle = std::move(*scheduler_);
  scheduler_.reset();
  stop_.fire();
  port_.reset();
  for (;;) {
    stop_.drain_attempts();
    auto got = events_.recv_timeout(std::chrono::milliseconds(50));
    if (!got && got.error().kind() == fork_safe::RecvTimeoutError::Kind::Disconnected) break;
  }
  std::expected<void, error::Error> result;
  if (std::exception_ptr fault = handle.join()) {
    result = std::unexpected(error::Error::defect("the record scheduler panicked"));
  }
  stop_.drain_attempts();
  if (resume) stop_.resume_panic_after_join();
  return result;
}

void Stream::Arrived::add(std::unique_ptr<Batch> rows) {
  if (!rows || rows->size() == 0) return;
  size_ += rows->size();
  batches_.push_back(std::move(rows));
}

void Stream::Arrived::pop() {
  --size_;
  if (++at_ == batches_.front()->size()) {
    batches_.pop_front();
    at_ = 0;
  }
}

void Stream::Arrived::clear() noexcept {
  batches_.clear();
  at_ = 0;
  size_ = 0;
}

error::Error scheduler_not_started() {
  return error::Error::defect("the record scheduler could not start");
}

std::expected<velquorin::engine::facade::Found, error::Error> found(
    options::Stop& stop, const velquorin::engine::Cancel& cancel,
    const velquorin::engine::facade::Engine& engine, const question::Question& question,
    const core::find::Find& find) {
  auto asked = engine.find(find, cancel);
  if (!asked) return std::unexpected(error::Error::from(std::move(asked.error())));
  if (auto shown = bulk::observation::observe_find(stop, engine, question, find, *asked); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  return std::move(*asked);
}

}  // namespace velquorin::public_::pull
