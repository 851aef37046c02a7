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
//
// The threads, the channels and the hand-off are compiled once
// (public/pull.cpp) for the boxed inputs and rows of the engine's compiled
// run; each call's typed input, asker and row builder reach them through
// the thin adapters here.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/find.h"
#include "engine/cancel.h"
#include "engine/facade.h"
#include "engine/fork_safe.h"
#include "engine/pipeline.h"
#include "engine/pipeline/erased.h"
#include "engine/workers.h"
#include "public/batch.h"
#include "public/engine.h"
#include "public/error.h"
#include "public/options.h"
#include "public/question.h"
#include "public/results/call.h"

namespace velquorin::public_::pull {

namespace pipeline = velquorin::engine::pipeline;
namespace erased = velquorin::engine::pipeline::erased;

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

// The rows of one message, collected on the scheduler thread in the typed
// form the consumer reads them in (so each row is unboxed on the thread
// that made it, and only the batch crosses).
class Batch {
 public:
  virtual ~Batch() = default;
  virtual void add(erased::Row row) = 0;
  virtual std::size_t size() const noexcept = 0;
};

// Makes an empty batch with room for about `rows` rows.
using MakeBatch = std::unique_ptr<Batch> (*)(std::size_t rows);

// The scheduler's messages to the consumer, in this order: the run's input
// port (at most once, before everything else; never when the run failed
// before it started), rows in input order with the run's requests for input
// among them, and the outcome, always last.
struct Event {
  using RunPort = pipeline::Port<erased::Box, erased::Box>;
  struct Port {
    RunPort port;
  };
  // The rows the run had ready, in input order, then (when `want` is above
  // 0) its request for up to `want` more inputs, which is answered only
  // after these rows have been handed out.
  struct Rows {
    // None when the message carries no row.
    std::unique_ptr<Batch> rows;
    std::size_t want = 0;
  };
  struct Finished {
    std::expected<void, error::Error> outcome;
  };
  std::variant<Port, Rows, Finished> value;
};

// A running scheduler thread and the consumer's end of its events.
struct Started {
  velquorin::engine::fork_safe::Receiver<Event> events;
  velquorin::engine::workers::JoinHandle scheduler;
};

// Spawns the scheduler thread: the engine's run for the call with `asker`,
// a Bridge to the consumer as its host, collecting rows in batches that
// `make_batch` makes. Nothing when the thread could not be created.
std::optional<Started> spawn(Call& call, std::unique_ptr<erased::Asker> asker,
                             MakeBatch make_batch);

// The consumer's half of a started stream, whatever its records and rows:
// answers the run's requests for input, takes the rows in input order and
// ends the call. The typed part (the Side) takes the records, builds the
// rows and keeps them for the caller.
class Stream {
 public:
  // What the stream needs of its typed part, on the consumer thread.
  class Side {
   public:
    struct Taken {
      // Records taken, at most the number asked for.
      std::size_t count = 0;
      // The input has said it has ended.
      bool ended = false;
    };
    // Takes up to `n` records from the input and holds them.
    virtual Taken take(std::size_t n) = 0;
    // Hands the first `count` records held to the run as its inputs
    // numbered from `first`, keeps them whole for their rows and drops the
    // rest of the records held.
    virtual void hand(std::size_t count, std::uint64_t first, std::vector<erased::Box>& inputs) = 0;
    // The asker's failure for the record past the limit of `limit` records.
    virtual erased::Box over_limit(std::uint64_t limit) = 0;
    // Builds the row numbered `index` (rows built so far) from the run's
    // row `at` in `batch` (which it may move from) and the record it
    // belongs to (none for a failure of the whole run), and keeps a built
    // row for the caller unless the observer has panicked. Errors: the
    // builder's, which end the stream.
    [[nodiscard]] virtual std::expected<void, error::Error> build(options::Stop& stop,
                                                                  std::size_t index, Batch& batch,
                                                                  std::size_t at) = 0;

   protected:
    ~Side() = default;
  };

  Stream(Call call, Started started);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Stops the run and waits for the scheduler thread, forwarding attempt
  // events meanwhile. No error is reported; a fault held from a caller's
  // callback is dropped (a destructor cannot raise it).
  ~Stream();

  // Goes on until one row has been given to `side` (nothing), or until the
  // stream ends: success at its end, else its failure. Once ended, gives
  // success at once without touching the scheduler.
  [[nodiscard]] std::optional<std::expected<void, error::Error>> advance(Side& side);

  const results::call::Facts* facts() const noexcept {
    return final_facts_ ? &*final_facts_ : nullptr;
  }

 private:
  // The next event, or nothing once every sender is gone.
  std::optional<Event> next_event();
  // Builds the next arrived row; gives the stream's last result when the
  // row ended it.
  [[nodiscard]] std::optional<std::expected<void, error::Error>> on_row(Side& side);
  // Answers the run's request for up to `room` inputs.
  void feed(Side& side, std::size_t room);
  // Ends the stream early with `failure`.
  [[nodiscard]] std::expected<void, error::Error> end(error::Error failure);
  // The scheduler's outcome (or the early end) through the join, the
  // call's closing half and its facts.
  [[nodiscard]] std::expected<void, error::Error> finishing(
      std::expected<void, error::Error> outcome);
  // Stops the run and joins the scheduler thread; with `resume`, raises a
  // held callback fault afterwards.
  [[nodiscard]] std::expected<void, error::Error> join(bool resume);

  // Rows received and not yet built, in input order, kept in the batches
  // they came in.
  class Arrived {
   public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void add(std::unique_ptr<Batch> rows);
    // The batch of the next row and its place there.
    Batch& front() noexcept { return *batches_.front(); }
    std::size_t at() const noexcept { return at_; }
    // Past the next row.
    void pop();
    void clear() noexcept;

   private:
    std::deque<std::unique_ptr<Batch>> batches_;
    // The next row of the front batch.
    std::size_t at_ = 0;
    std::size_t size_ = 0;
  };

  options::Stop stop_;
  std::optional<std::uint64_t> record_limit_;
  std::optional<results::call::Facts> final_facts_;
  Arrived arrived_;
  velquorin::engine::fork_safe::Receiver<Event> events_;
  std::optional<Event::RunPort> port_;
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

// A batch of the typed asker's rows.
template <class A>
class BatchOf final : public Batch {
 public:
  void add(erased::Row row) override { rows.push_back(erased::typed<A>(std::move(row))); }
  std::size_t size() const noexcept override { return rows.size(); }

  static std::unique_ptr<Batch> make(std::size_t reserve) {
    auto batch = std::make_unique<BatchOf>();
    batch->rows.reserve(reserve);
    return batch;
  }

  std::vector<pipeline::RowResult<A>> rows;
};

// The run's asker, owned by the scheduler thread.
template <class A>
class OwnedAsker final : public erased::Asker {
 public:
  explicit OwnedAsker(A asker) : asker_(std::move(asker)) {}
  // of_ refers to this object's own asker_, so a copy or move would refer
  // to the source's.
  OwnedAsker(const OwnedAsker&) = delete;
  OwnedAsker& operator=(const OwnedAsker&) = delete;

  [[nodiscard]] std::expected<std::vector<core::pack::Ask>, erased::Box> asks(
      const erased::Box& input) override {
    return of_.asks(input);
  }
  [[nodiscard]] std::expected<erased::Box, erased::Box> row(
      const erased::Box& input, std::vector<pipeline::Answered> answers) override {
    return of_.row(input, std::move(answers));
  }
  std::size_t record(const erased::Box& input) override { return of_.record(input); }

 private:
  A asker_;
  erased::AskerOf<A> of_{asker_};
};

// A started stream over typed records and rows. Used by one thread at a
// time; destroying it at any time stops the run and joins the scheduler
// thread (see ~Stream).
template <class A, Input I, class T>
class Pull final : public batch::Source<T>, private Stream::Side {
 public:
  using Item = typename I::Item;
  using Builder = RowBuilder<A, Item, T>;

  Pull(Call call, I input, Builder builder, Started started)
      : input_(std::move(input)),
        builder_(std::move(builder)),
        stream_(std::move(call), std::move(started)) {}

  [[nodiscard]] batch::Pulled<T> pull() override {
    for (;;) {
      if (!ready_.empty()) {
        T row = std::move(ready_.front());
        ready_.pop_front();
        return std::expected<T, error::Error>(std::move(row));
      }
      auto ended = stream_.advance(*this);
      if (!ended) continue;
      if (*ended) return std::nullopt;
      return std::expected<T, error::Error>(std::unexpect, std::move(ended->error()));
    }
  }

  const results::call::Facts* facts() const override { return stream_.facts(); }

 private:
  Taken take(std::size_t n) override {
    taken_.clear();
    const bool more = input_.take(n, taken_);
    return Taken{.count = taken_.size(), .ended = !more};
  }

  void hand(std::size_t count, std::uint64_t first, std::vector<erased::Box>& inputs) override {
    for (std::size_t i = 0; i < count && i < taken_.size(); ++i) {
      inputs.push_back(erased::Box::of<typename A::Input>(
          typename A::Input{std::string(text_of(taken_[i])), first + i}));
      fed_items_.push_back(std::move(taken_[i]));
    }
    taken_.clear();
  }

  erased::Box over_limit(std::uint64_t limit) override {
    // The count never passes the limit, so it names the limit.
    return erased::Box::of<typename A::Miss>(typename A::Miss{engine::over_record_limit(limit)});
  }

  [[nodiscard]] std::expected<void, error::Error> build(options::Stop& stop, std::size_t index,
                                                        Batch& batch, std::size_t at) override {
    pipeline::RowResult<A> result = std::move(static_cast<BatchOf<A>&>(batch).rows[at]);
    std::optional<Item> item;
    const bool whole_run =
        !result && std::holds_alternative<typename pipeline::Failed<typename A::Miss>::Run>(
                       result.error().value);
    if (!whole_run && !fed_items_.empty()) {
      item.emplace(std::move(fed_items_.front()));
      fed_items_.pop_front();
    }
    Built<T> built = builder_(stop, index, std::move(item), std::move(result));
    if (!built) return std::unexpected(std::move(built.error()));
    if (*built && !stop.observer_panicked()) ready_.push_back(std::move(**built));
    return {};
  }

  I input_;
  Builder builder_;
  // Records taken from the input by the last take.
  std::vector<Item> taken_;
  // Items fed whose rows have not arrived, kept whole for their rows.
  std::deque<Item> fed_items_;
  // Built rows not yet handed out.
  std::deque<T> ready_;
  // Last, so that the scheduler thread is joined before the rest goes.
  Stream stream_;
};

// The failure of a stream whose scheduler thread could not be created: the
// defect "the record scheduler could not start".
[[nodiscard]] error::Error scheduler_not_started();

// Starts the stream: spawns the scheduler thread over the call's run and
// gives the stream. Reads no record. A thread that cannot be created is the
// failed start scheduler_not_started(), given by the stream's first pull
// like every other refusal before the start, never a fault thrown at the
// caller.
template <class T, class A, Input I>
std::unique_ptr<batch::Source<T>> start(Call call, A asker, I input,
                                        RowBuilder<A, typename I::Item, T> builder) {
  auto started =
      spawn(call, std::make_unique<OwnedAsker<A>>(std::move(asker)), &BatchOf<A>::make);
  if (!started) return std::make_unique<batch::FailedStart<T>>(scheduler_not_started());
  return std::make_unique<Pull<A, I, T>>(std::move(call), std::move(input), std::move(builder),
                                         std::move(*started));
}

// The engine side of a find call, the work that Stop::run_call runs (inside
// its diagnostic wrapper, on the calling thread, with `cancel` carrying the
// call's interruption test): the engine asks the find, then the observer
// is shown the find's question and choice. Errors: the engine's, converted;
// the observation's (the found result is then dropped).
[[nodiscard]] std::expected<velquorin::engine::facade::Found, error::Error> found(
    options::Stop& stop, const velquorin::engine::Cancel& cancel,
    const velquorin::engine::facade::Engine& engine, const question::Question& question,
    const core::find::Find& find);

}  // namespace velquorin::public_::pull
