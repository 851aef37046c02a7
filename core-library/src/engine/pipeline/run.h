// One pipeline run: takes inputs from its host (as many at once as its
// window has room for), turns each
// into asks with its asker, answers what it can from the answer store, lets
// an ask wait for an identical one already on its way, packs the rest into
// requests for the run's workers (never more than the width in flight) and
// hands one row per input back to the host, strictly in input order.
//
// Everything of a run is touched by the thread that drives it alone; the
// workers only take jobs from the job channel and send events back.
//
// The run is generic over its asker and host (see engine/pipeline.h) and over
// its store and usage counters; the engine compiles it once, for the boxed
// asker and host of engine/pipeline/erased.h (engine/pipeline/ask_all.cpp):
//   s.mode() -> 0 replay only ... 3 record, no replay (an unsigned 8-bit
//        value, or an enum of one)
//   s.lookup(std::vector<QuestionKey>, const Cancel&)
//        -> std::expected<std::vector<std::optional<F>>, error::Error>
//        with F having answer, answered_by (strings), tokens
//        (std::optional<std::pair<u64, u64>>)
//   s.write(std::vector<typename S::Row>, const Cancel&)
//        -> std::expected<void, error::Error>
//   u.cache_answer(); u.answered_by(const core::text::ModelName&)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/dcheck.h"
#include "core/pack.h"
#include "core/pack/packer.h"
#include "core/result.h"
#include "core/text.h"
#include "engine/cancel.h"
#include "engine/error.h"
#include "engine/fork_safe.h"
#include "engine/pipeline.h"
#include "engine/pipeline/send.h"

namespace velquorin::engine::pipeline::run {

struct RunLimits {
  // How long a partly filled request may wait for more inputs.
  std::chrono::nanoseconds linger = std::chrono::milliseconds(50);
  // Admitted inputs that may wait for their rows at once; 0 counts as 1.
  std::size_t max_rows = 1;
  // Jobs that may be with the workers at once: the width.
  std::size_t max_in_flight = 1;
};

// (width + 1) x batch, saturating.
constexpr std::size_t max_rows_of(std::size_t width, std::size_t batch) noexcept {
  const std::size_t w = width == std::numeric_limits<std::size_t>::max() ? width : width + 1;
  if (batch != 0 && w > std::numeric_limits<std::size_t>::max() / batch) {
    return std::numeric_limits<std::size_t>::max();
  }
  return w * batch;
}

// Written with every stored answer.
struct Call {
  std::string url;
  std::string model;
};

using Packer = core::pack::packer::Packer<send::Numbered>;

// One admitted input waiting for its row.
template <class A>
struct Slot {
  using M = typename A::Miss;

  std::optional<typename A::Input> input;
  std::vector<std::optional<Answered>> answers;
  std::size_t missing = 0;
  std::optional<Failed<M>> failure;
  std::size_t failed_question = 0;

  // Complete, or failed with every answer ahead of the failed question in.
  bool ready() const {
    if (missing == 0) return true;
    if (!failure) return false;
    for (std::size_t i = 0; i < failed_question && i < answers.size(); ++i) {
      if (!answers[i]) return false;
    }
    return true;
  }

  // Keeps the failure of the earliest question (the earlier one on a tie).
  void fail(std::size_t question, Failed<M> f) {
    if (!failure || question < failed_question) {
      failure = std::move(f);
      failed_question = question;
    }
  }

  void answer(std::size_t question, Answered a) {
    VQ_DCHECK(question < answers.size());
    if (question >= answers.size()) return;
    answers[question] = std::move(a);
    if (missing > 0) --missing;
  }
};

template <class A, class S, class U>
class Run {
 public:
  using I = typename A::Input;
  using R = typename A::Row;
  using M = typename A::Miss;
  using Ev = Event<I, M>;

  // `asker` and `usage` are borrowed for the length of the run.
  Run(A& asker, Call call, std::optional<S> store, Packer packer, RunLimits limits, U& usage,
      bool count_cache_answers)
      : asker_(asker),
        call_(std::move(call)),
        store_(std::move(store)),
        packer_(std::move(packer)),
        linger_(limits.linger),
        max_rows_(std::max<std::size_t>(limits.max_rows, 1)),
        max_in_flight_(limits.max_in_flight),
        usage_(usage),
        count_cache_answers_(count_cache_answers),
        last_input_(std::chrono::steady_clock::now()) {}

  // Runs the run to its end on the calling thread. Its outcome reaches the
  // caller only through the host's row() calls.
  template <class H>
    requires Host<H, A>
  void drive(H& host, const fork_safe::Receiver<Ev>& events,
             const fork_safe::Sender<send::Job>& jobs, const Cancel& stop) {
    for (;;) {
      // Deliver ready rows in order.
      while (!stopped_ && !slots_.empty() && slots_.front().ready()) {
        Slot<A> slot = std::move(slots_.front());
        slots_.pop_front();
        RowResult<A> result = row_of(std::move(slot));
        const std::size_t number = delivered_++;
        if (host.row(number, std::move(result))) stopped_ = true;
      }
      if (!stopped_ && !first_error_) {
        if (auto ok = stop.stop_between_sends(); !ok) {
          first_error_ = std::move(ok.error());
          jobs_.clear();
        }
      } else {
        stop.drain();  // the host's queues, while requests still finish
      }
      if (!stopped_ && in_flight_ == 0 && first_error_) {
        if (!(slots_.empty() && input_ended_)) {
          host.row(delivered_, std::unexpected(Failed<M>{typename Failed<M>::Run{*first_error_}}));
        }
        stopped_ = true;
      }
      if (stopped_) {
        jobs_.clear();
        if (in_flight_ == 0) {
          (void)flush_rows(host);
          return;
        }
      } else {
        if (input_ended_ && slots_.empty() && in_flight_ == 0) {
          (void)flush_rows(host);
          return;
        }
        if (!first_error_ && (slots_.size() >= max_rows_ || input_ended_)) close_open();
        if (!first_error_) {
          bool gone = false;
          while (in_flight_ < max_in_flight_ && !jobs_.empty()) {
            send::Job job = std::move(jobs_.front());
            jobs_.pop_front();
            if (!jobs.send(std::move(job))) {
              gone = true;
              break;
            }
            ++in_flight_;
          }
          if (gone) {
            stopped_ = true;
            jobs_.clear();
            if (in_flight_ == 0) {
              (void)flush_rows(host);
              return;
            }
          }
        }
        if (!stopped_ && !first_error_ && !asked_ && !input_ended_ && slots_.size() < max_rows_) {
          room_ = max_rows_ - slots_.size();
          if (host.ask(room_)) {
            asked_ = true;
          } else {
            input_ended_ = true;
          }
        }
      }
      if (flush_rows(host) && !stopped_) {
        stopped_ = true;
        jobs_.clear();
        if (in_flight_ == 0) return;
      }
      receive(events, stop);
    }
  }

  // Waits up to 50 ms (or what is left of the linger) for one event and
  // applies it.
  void receive(const fork_safe::Receiver<Ev>& events, const Cancel& stop) {
    using namespace std::chrono;
    nanoseconds wait = milliseconds(50);
    const bool lingering = packer_.holds_open() && asked_;
    if (lingering) {
      const nanoseconds passed = steady_clock::now() - last_input_;
      wait = std::max<nanoseconds>(linger_ - passed, milliseconds(1));
    }
    auto got = events.recv_timeout(wait);
    if (!got) {
      if (got.error().kind() == fork_safe::RecvTimeoutError::Kind::Disconnected) {
        asked_ = false;
        input_ended_ = true;
        return;
      }
      if (packer_.holds_open() && steady_clock::now() - last_input_ >= linger_) close_open();
      return;
    }
    Ev event = std::move(*got);
    if (auto* done = std::get_if<typename Ev::Done>(&event.value)) {
      on_done(std::move(*done), stop);
      return;
    }
    asked_ = false;
    last_input_ = steady_clock::now();
    if (std::holds_alternative<typename Ev::End>(event.value)) {
      input_ended_ = true;
      return;
    }
    Inputs<I, M>& inputs = std::get<Inputs<I, M>>(event.value);
    // The host gives no more than the room it was asked for.
    VQ_DCHECK(inputs.items.size() + (inputs.miss ? 1 : 0) <= room_);
    for (I& item : inputs.items) admit(std::move(item), stop);
    if (inputs.miss) {
      if (!first_error_) fail_row(Failed<M>{typename Failed<M>::Miss{std::move(*inputs.miss)}});
      input_ended_ = true;
    }
  }

  // Gives `error` to every row and question waiting for any of `asks`.
  void fail_all(const std::vector<send::Numbered>& asks, const error::Error& error,
                std::size_t first, std::size_t last) {
    for (const send::Numbered& a : asks) {
      auto it = pending_.find(a.first.key);
      if (it == pending_.end()) continue;
      std::vector<Waiter> waiters = std::move(it->second);
      pending_.erase(it);
      for (const Waiter& w : waiters) {
        if (Slot<A>* slot = slot_of(w.row)) {
          slot->fail(w.question,
                     Failed<M>{typename Failed<M>::Request{error.clone(), first, last}});
        }
      }
    }
  }

  // Observers for tests.
  std::size_t in_flight() const noexcept { return in_flight_; }
  std::size_t pending_keys() const noexcept { return pending_.size(); }

 private:
  std::uint8_t mode_number() const { return static_cast<std::uint8_t>(store_->mode()); }

  struct Waiter {
    std::size_t row;
    std::size_t question;
  };

  [[nodiscard]] RowResult<A> row_of(Slot<A> slot) {
    if (slot.failure) return std::unexpected(std::move(*slot.failure));
    std::vector<Answered> answers;
    answers.reserve(slot.answers.size());
    for (std::optional<Answered>& a : slot.answers) answers.push_back(std::move(*a));
    auto row = asker_.row(*slot.input, std::move(answers));
    if (!row) return std::unexpected(Failed<M>{typename Failed<M>::Miss{std::move(row.error())}});
    return std::move(*row);
  }

  Slot<A>* slot_of(std::size_t row) {
    if (row < delivered_ || row - delivered_ >= slots_.size()) return nullptr;
    return &slots_[row - delivered_];
  }

  void close_open() {
    if (auto packed = packer_.close()) queue(std::move(*packed));
  }

  void queue(core::pack::packer::Packed<send::Numbered> packed) {
    jobs_.push_back(send::Job{std::move(packed.tags), std::move(packed.body),
                              std::move(packed.state)});
  }

  void fail_row(Failed<M> failure) {
    Slot<A> slot;
    slot.failure = std::move(failure);
    slots_.push_back(std::move(slot));
  }

  void admit(I input, const Cancel& stop) {
    if (first_error_) return;
    const std::size_t number = delivered_ + slots_.size();
    const std::size_t record = asker_.record(input);
    auto asks = asker_.asks(input);
    if (!asks) {
      fail_row(Failed<M>{typename Failed<M>::Miss{std::move(asks.error())}});
      return;
    }
    Slot<A> slot;
    slot.answers.resize(asks->size());
    slot.missing = asks->size();

    std::vector<std::optional<typename S::Found>> found;
    const bool reads = store_ && (mode_number() == 0 || mode_number() == 2);
    if (reads) {
      std::vector<core::pack::QuestionKey> keys;
      keys.reserve(asks->size());
      for (const core::pack::Ask& a : *asks) keys.push_back(a.key);
      auto looked = store_->lookup(keys, stop);
      if (!looked) {
        fail_row(Failed<M>{typename Failed<M>::Request{std::move(looked.error()), record, record}});
        return;
      }
      found = std::move(*looked);
    }
    const bool replay_only = store_ && mode_number() == 0;

    struct Note {
      core::pack::QuestionKey key;
      std::size_t question;
    };
    std::vector<Note> notes;
    std::vector<core::pack::packer::Entry<send::Numbered>> to_pack;
    std::vector<std::pair<std::size_t, Answered>> cached;
    for (std::size_t q = 0; q < asks->size(); ++q) {
      core::pack::Ask& ask = (*asks)[q];
      if (q < found.size() && found[q]) {
        if (auto answered = from_store(ask, *found[q], record)) {
          cached.emplace_back(q, std::move(*answered));
          continue;
        }
        if (replay_only) {
          fail_row(Failed<M>{typename Failed<M>::Request{
              error::MalformedEntryIn{"velquorin.jsonl", "holds an answer to question `" +
                                                             ask.key.hex() +
                                                             "` that no longer decodes"},
              record, record}});
          return;
        }
      }
      if (replay_only) {
        fail_row(Failed<M>{
            typename Failed<M>::Request{error::ReplayMissing{ask.key.hex()}, record, record}});
        return;
      }
      bool attached = pending_.contains(ask.key);
      for (std::size_t p = 0; !attached && p < q; ++p) attached = (*asks)[p].key == ask.key;
      notes.push_back(Note{ask.key, q});
      if (attached) continue;
      std::uint64_t options = 0;
      if (ask.question && ask.question->verb() == core::question::Verb::Choose) {
        options = ask.question->labels()->size();
      }
      core::pack::SharedState state = ask.state;
      core::pack::SharedText text = ask.text;
      to_pack.push_back(core::pack::packer::Entry<send::Numbered>{
          send::Numbered{std::move(ask), record}, std::move(state), std::move(text), options});
    }
    std::vector<core::pack::packer::Packed<send::Numbered>> closed;
    if (auto packed = packer_.add(std::move(to_pack), closed); !packed) {
      fail_row(Failed<M>{typename Failed<M>::Pack{std::move(packed.error())}});
      return;
    }
    for (auto& p : closed) queue(std::move(p));
    // Counted only once the row is admitted for good.
    for (auto& [q, answered] : cached) {
      if (count_cache_answers_) {
        usage_.cache_answer();
        stop.cache_answer();
      }
      if (auto model = core::text::ModelName::make(*answered.answered_by)) {
        usage_.answered_by(*model);
      }
      stop.answered_by(*answered.answered_by);
      slot.answer(q, std::move(answered));
    }
    for (const Note& n : notes) pending_[n.key].push_back(Waiter{number, n.question});
    slot.input = std::move(input);
    slots_.push_back(std::move(slot));
  }

  // A stored answer as this ask's Answered, or nothing when it no longer
  // decodes (or decodes to a failed value).
  std::optional<Answered> from_store(const core::pack::Ask& ask, const typename S::Found& f,
                                     std::size_t record) {
    // A stored answer is the raw answer of the ask's one wire question.
    const core::pack::RawSlot raw{f.answer};
    const core::question::Question* one[] = {ask.question.get()};
    auto read = core::pack::read(core::adapters::vantoline::response::Questions(one),
                                 std::span(&raw, 1), f.answered_by);
    if (!read) return std::nullopt;
    for (const core::reply::AnswerOutcome& outcome : *read) {
      if (!outcome.answered()) return std::nullopt;
    }
    Answered a{
        .usage = f.tokens,
        .answer = std::make_shared<const std::string>(f.answer),
        .answered_by = std::make_shared<const std::string>(f.answered_by),
        .attempts = std::make_shared<const send::Attempts>(),
        .key = ask.key,
        .requests = 0,
        .first = record,
        .last = record,
        .cached = true,
    };
    return a;
  }

  void on_done(typename Ev::Done dones, const Cancel& stop) {
    if (in_flight_ > 0) --in_flight_;
    for (send::Done& done : dones) {
      std::size_t first = std::numeric_limits<std::size_t>::max();
      std::size_t last = 0;
      for (const send::Numbered& a : done.asks) {
        first = std::min(first, a.second);
        last = std::max(last, a.second);
      }
      if (done.asks.empty()) first = 0;
      if (!done.result) {
        if (!first_error_) {
          first_error_ = done.result.error().clone();
          jobs_.clear();
        }
        fail_all(done.asks, done.result.error(), first, last);
        continue;
      }
      core::pack::split::Split& split = *done.result;
      const std::size_t n = done.asks.size();
      if (split.answers.size() != n) {
        fail_all(done.asks, error::Defect{"a reply answered the wrong number of questions"}, first,
                 last);
        continue;
      }
      std::vector<std::optional<Tokens>> tokens = core::pack::shares(split.usage, n);
      if (store_) {
        std::vector<typename S::Row> rows;
        rows.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (!split.answers[i]) continue;
          const core::pack::Ask& ask = done.asks[i].first;
          rows.push_back(S::row(ask.key, call_.url, call_.model, ask.state, *ask.text,
                                *split.answers[i], split.model, tokens[i], done.taken_at, "live"));
        }
        if (auto written = store_->write(std::move(rows), stop); !written) {
          fail_all(done.asks, written.error(), first, last);
          continue;
        }
      }
      const SharedText model = std::make_shared<const std::string>(std::move(split.model));
      for (std::size_t i = 0; i < n; ++i) {
        const core::pack::Ask& ask = done.asks[i].first;
        Answered a{
            .usage = tokens[i],
            .answer = split.answers[i]
                          ? std::expected<SharedText, core::adapters::vantoline::DecodeError>(
                                std::make_shared<const std::string>(std::move(*split.answers[i])))
                          : std::unexpected(std::move(split.answers[i].error())),
            .answered_by = model,
            .attempts = done.attempts,
            .key = ask.key,
            .requests = core::result::share(done.attempts_sent, std::max<std::size_t>(n, 1), i),
            .first = first,
            .last = last,
            .cached = false,
        };
        auto it = pending_.find(ask.key);
        if (it == pending_.end()) continue;
        std::vector<Waiter> waiters = std::move(it->second);
        pending_.erase(it);
        for (const Waiter& w : waiters) {
          if (Slot<A>* slot = slot_of(w.row)) slot->answer(w.question, a.clone());
        }
      }
    }
  }

  A& asker_;
  Call call_;
  std::optional<S> store_;
  Packer packer_;
  std::chrono::nanoseconds linger_;
  std::size_t max_rows_;
  std::size_t max_in_flight_;
  U& usage_;
  bool count_cache_answers_;
  std::chrono::steady_clock::time_point last_input_;

  std::deque<Slot<A>> slots_;
  std::deque<send::Job> jobs_;
  std::optional<error::Error> first_error_;
  std::unordered_map<core::pack::QuestionKey, std::vector<Waiter>> pending_;
  std::size_t delivered_ = 0;
  std::size_t in_flight_ = 0;
  // The room of the last request for input.
  std::size_t room_ = 0;
  bool asked_ = false;
  bool input_ended_ = false;
  bool stopped_ = false;
};

}  // namespace velquorin::engine::pipeline::run
