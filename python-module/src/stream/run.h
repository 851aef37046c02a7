// The stream thread "velquorin-stream": everything that runs there for one
// `_Stream`. It runs one streaming decide or details call whose records the
// Python side feeds on request, and tells the Python side what happens in
// events: requests for input and items interleaved, then at most two
// failures, then exactly one end (or, when the work faulted, one panicked
// event). The receipt is finished before the end is sent, so a receipt whose
// stream ended is always done.
//
// Records and items cross in batches where that is cheap: a request for
// input names the room the run has, and the Python side answers with up to
// that many records in one message. Items go one per event (a send to a
// receiver that is not asleep costs one uncontended lock).
//
// Python-free: nothing here touches a Python object, so the module's
// GoogleTest binary runs it against scripted row streams.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/batch.h"
#include "engine/fork_safe.h"
#include "public/batch.h"
#include "public/engine.h"
#include "public/error.h"
#include "public/options.h"
#include "public/question.h"
#include "public/results.h"
#include "public/results/call.h"
#include "public/results/tally.h"
#include "worker/receipt.h"

namespace velquorin::py::stream {

// One answered record: its judged value and the probability that goes with
// it (none where the verb's rule gives none).
struct Judged {
  public_::results::Judgment value;
  std::optional<double> probability;
};

// The next result: a kept record's text (filter), or a judged value.
using Item = std::variant<std::string, Judged>;

// The stream thread's events.
struct WantInput {
  // The most records the run can take now (at least 1).
  std::size_t room = 1;
};
struct Failure {
  public_::error::Error error;
};
struct End {
  std::optional<public_::results::call::Facts> facts;
};
struct Panicked {};
using Event = std::variant<WantInput, Item, Failure, End, Panicked>;

// One answer to a request for input: the records in order, and whether the
// input has ended after them.
struct Fed {
  std::vector<std::string> records;
  bool ended = false;
};

using Events = ::velquorin::engine::fork_safe::Sender<Event>;
using Inputs = ::velquorin::engine::fork_safe::Receiver<Fed>;

// The record source of the stream's call, on the stream thread: each take
// asks the Python side for up to n records and waits, without a time-out,
// for its answer. When the request cannot be sent (the `_Stream` is gone)
// or the Python side dropped its sender, the input has ended.
class Input {
 public:
  Input(Events events, Inputs inputs, std::shared_ptr<bool> lost)
      : events_(std::move(events)), inputs_(std::move(inputs)), lost_(std::move(lost)) {}

  // batch::Records' n-records form.
  bool take(std::size_t n, std::vector<std::string>& out);

 private:
  Events events_;
  Inputs inputs_;
  // Set when the `_Stream` was found gone; read by `run` on this thread.
  std::shared_ptr<bool> lost_;
};

using DecideRows = public_::batch::Source<public_::results::Row<std::string, public_::results::Answer>>;
using DetailRows = public_::batch::Source<public_::results::Row<std::string, public_::results::Details>>;

// How the call is started; prepare binds them to the engine handle, tests
// to scripted row streams.
struct Calls {
  std::move_only_function<std::unique_ptr<DecideRows>(const public_::question::Question&,
                                                      public_::batch::Records<std::string>,
                                                      public_::options::CallOptions)>
      decide;
  std::move_only_function<std::unique_ptr<DetailRows>(const public_::question::Question&,
                                                      public_::batch::Records<std::string>,
                                                      public_::options::CallOptions)>
      details;
};

// The call's engine calls on `engine` (a handle sharing its state).
Calls engine_calls(public_::engine::Engine engine);

// Everything the stream thread is given.
struct Work {
  Calls calls;
  // The public question, plain or banded.
  public_::question::Question question;
  std::optional<core::batch::Setting> batch;
  std::optional<std::string> context;
  bool has_deadline = false;
  // Whole milliseconds; -1 stands for none.
  std::int64_t deadline_ms = -1;
  // The caller's token, read as the call's interrupt check.
  std::optional<public_::options::CancelToken> token;
  std::string verb;
  // Set only by the Python side.
  public_::options::CancelToken internal;
  Input input;
  Events events;
  std::shared_ptr<worker::ReceiptState> receipt;
  std::optional<public_::results::tally::Tally> tally;
  std::shared_ptr<bool> lost;
  // Test hook: called as the work starts; a throw there is a fault of the
  // work.
  void (*at_start)() = nullptr;
};

// The item of a decide row (verb "decide"): the decision and its
// probability; the row's text for "filter" when decided yes, else nothing.
std::optional<Item> decide_item(std::string_view verb,
                                public_::results::Row<std::string, public_::results::Answer> row);

// The item of a details row: the judged value; the probability of a
// decision, the listed probability of the chosen label, else none.
Item details_item(const public_::results::Details& details);

// The stream's work: runs the call, sends its events, finishes the receipt.
void run(Work work);

// The thread's body: `run` at a raised diagnostic depth with every fault
// trapped; a fault finishes the receipt "panicked" and sends a panicked
// event. Nothing escapes.
void body(Work work);

}  // namespace velquorin::py::stream
