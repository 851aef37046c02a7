// The contracts of a pipeline run: what its asker (the questions) and its
// host (the input and output end) must offer, what travels on the run's
// event channel, an input's answered questions and a row's failure; and the
// eager host, which serves an owned list of inputs.
//
// A run is generic over three types that its asker names:
//   typename A::Input  the input (I), A::Row the row (R), A::Miss the
//                      asker's own failure (M);
//   a.asks(const I&)   -> std::expected<std::vector<core::pack::Ask>, M>
//   a.row(const I&, std::vector<Answered>) -> std::expected<R, M>
//   a.record(const I&) -> std::size_t   the input's record number
// A host offers:
//   h.ask(std::size_t room) -> bool   asks for up to `room` (at least 1)
//                                inputs: the host answers with one event on
//                                the run's channel, Inputs (1 to room of
//                                them) or End; false when the run can no
//                                longer be reached
//   h.row(std::size_t, RowResult<A>) -> bool   true asks the run to stop
// and may offer
//   h.flush()          -> bool   the rows given since the last flush are
//                                all the run has for now; a host that passes
//                                rows on in batches sends them here (or with
//                                its next request for input); true asks the
//                                run to stop
// Records cross between threads in batches because one message per record
// costs a sleep and a wake-up on each side; the run never asks for more than
// the free room of its window, so a lazy source is read no further ahead.
// Asker calls and the host's calls run on the scheduler thread.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/vantoline.h"
#include "core/pack.h"
#include "core/pack/packer.h"
#include "engine/error.h"
#include "engine/fork_safe.h"
#include "engine/pipeline/send.h"

namespace velquorin::engine::pipeline {

// The host's answer to one request for input: the next inputs, in input
// order, then possibly the host's failure to produce the one after them,
// which ends the input; at least one of the two, and at most the room asked
// for in all.
template <class I, class M>
struct Inputs {
  std::vector<I> items;
  std::optional<M> miss;
};

// One item on a run's event channel.
template <class I, class M>
struct Event {
  struct End {};
  // The results of one job: two when the request was halved.
  using Done = std::vector<send::Done>;
  std::variant<Inputs<I, M>, End, Done> value;
};

// The host's sending end of the run's event channel. Sends never block.
template <class I, class M>
class Port {
 public:
  // Sends on the run's channel: answers true when the run is gone.
  using Send = std::move_only_function<bool(Event<I, M>) const>;

  explicit Port(fork_safe::Sender<Event<I, M>> sender)
      : send_([sender = std::move(sender)](Event<I, M> event) {
          return !sender.send(std::move(event)).has_value();
        }) {}
  // A port whose events are changed on their way, for a run that carries
  // inputs of another type (engine/pipeline/erased.h).
  explicit Port(Send send) : send_(std::move(send)) {}
  // True when the run is gone; the event is then dropped.
  bool send(Event<I, M> event) const { return send_(std::move(event)); }

 private:
  Send send_;
};

using Tokens = core::pack::Tokens;
using SharedText = std::shared_ptr<const std::string>;

// One answered question as the run hands it to the asker. Copies share the
// answer text, the model name and the attempt list.
struct Answered {
  // This question's share of the reply's tokens, or the stored counts.
  std::optional<Tokens> usage;
  std::expected<SharedText, core::adapters::vantoline::DecodeError> answer;
  SharedText answered_by;
  send::SharedAttempts attempts;
  core::pack::QuestionKey key;
  // This question's share of the attempts posted; 0 for a cache answer.
  std::uint64_t requests = 0;
  // Lowest and highest record number of the request that carried it.
  std::size_t first = 0;
  std::size_t last = 0;
  bool cached = false;

  Answered clone() const { return *this; }
};

// The failure a row may carry.
template <class M>
struct Failed {
  // The host's or the asker's own failure.
  struct Miss {
    M value;
  };
  // The input's asks cannot be packed within the profile's limits.
  struct Pack {
    core::pack::packer::PackError refusal;
  };
  // A request carrying one of the row's questions failed, or the store
  // could not serve the row.
  struct Request {
    error::Error error;
    std::size_t first = 0;
    std::size_t last = 0;
  };
  // The run's first error, given once as the last row.
  struct Run {
    error::Error error;
  };
  std::variant<Miss, Pack, Request, Run> value;
};

template <class A>
using RowResult = std::expected<typename A::Row, Failed<typename A::Miss>>;

template <class A>
concept Asker = requires(A& a, const typename A::Input& in, std::vector<Answered> answers) {
  { a.asks(in) } -> std::same_as<std::expected<std::vector<core::pack::Ask>, typename A::Miss>>;
  { a.row(in, std::move(answers)) } -> std::same_as<std::expected<typename A::Row, typename A::Miss>>;
  { a.record(in) } -> std::convertible_to<std::size_t>;
};

template <class H, class A>
concept Host = requires(H& h, std::size_t n, RowResult<A> r) {
  { h.ask(n) } -> std::same_as<bool>;
  { h.row(n, std::move(r)) } -> std::same_as<bool>;
};

// Hands the rows a host holds back on (see h.flush above); true: stop.
template <class H>
bool flush_rows(H& host) {
  if constexpr (requires { { host.flush() } -> std::same_as<bool>; }) {
    return host.flush();
  } else {
    return false;
  }
}

// A row's failure as one engine error, for hosts whose asker fails with an
// engine error.
[[nodiscard]] error::Error failed_error(Failed<error::Error> failed);

// The host of a run over an owned list of inputs. Each ask() puts its event
// (as many inputs as the run has room for, or the end) on the channel
// before it returns; rows go to the sink, whose answer (true: stop) is the
// run's.
template <class I, class R, class M>
class Eager {
 public:
  using Sink = std::function<bool(std::size_t, std::expected<R, Failed<M>>)>;

  Eager(Port<I, M> port, std::vector<I> inputs, Sink sink)
      : port_(std::move(port)), inputs_(std::move(inputs)), sink_(std::move(sink)) {}

  bool ask(std::size_t room) {
    if (next_ >= inputs_.size()) return !port_.send(Event<I, M>{typename Event<I, M>::End{}});
    Inputs<I, M> batch;
    const std::size_t n = std::min(std::max<std::size_t>(room, 1), inputs_.size() - next_);
    batch.items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) batch.items.push_back(std::move(inputs_[next_++]));
    return !port_.send(Event<I, M>{std::move(batch)});
  }

  bool row(std::size_t number, std::expected<R, Failed<M>> result) {
    return sink_(number, std::move(result));
  }

 private:
  Port<I, M> port_;
  std::vector<I> inputs_;
  std::size_t next_ = 0;
  Sink sink_;
};

}  // namespace velquorin::engine::pipeline
