// The stream thread's work and body.
#include "stream/run.h"

#include <exception>
#include <utility>

#include "engine/workers.h"
#include "worker/error.h"

namespace velquorin::py::stream {

namespace {

using public_::error::Error;
using public_::results::Judgment;
using worker::stream_receipt::finish_stream_receipt;
using ErrorTraits = worker::ErrorTraits<Error>;

// The failure recorded for a stream whose `_Stream` went away before the
// call was over: the call was cut short, which is no success.
[[nodiscard]] worker::Failure abandoned() {
  // Carries the message and the kind `cancelled` that the receipt records for a stream whose
  // `_Stream` went away.
  return worker::Failure{"the call was cancelled", "cancelled", false};
}

}  // namespace

// If the request cannot be sent, the `_Stream` is gone: `lost_` is set and the input ends.
// Otherwise the call waits for one `Fed`. Records are appended even when `ended` is set, so the
// final batch still arrives with the `false` that ends the input.
bool Input::take(std::size_t n, std::vector<std::string>& out) {
  if (!events_.send(Event{WantInput{n}})) {
    *lost_ = true;
    return false;
  }
  std::optional<Fed> fed = inputs_.recv();
  if (!fed) return false;
  for (std::string& record : fed->records) out.push_back(std::move(record));
  return !fed->ended;
}

// The engine moves into one shared object so that both move-only closures use the same handle and
// keep it alive until the last of them is destroyed.
Calls engine_calls(public_::engine::Engine engine) {
  auto shared = std::make_shared<public_::engine::Engine>(std::move(engine));
  Calls calls;
  calls.decide = [shared](const public_::question::Question& question,
                          public_::batch::Records<std::string> records,
                          public_::options::CallOptions options) {
    return shared->decide_many_with(question, std::move(records), std::move(options));
  };
  calls.details = [shared](const public_::question::Question& question,
                           public_::batch::Records<std::string> records,
                           public_::options::CallOptions options) {
    return shared->details_many_with(question, std::move(records), std::move(options));
  };
  return calls;
}

// For `filter`, only a Yes keeps the row, as its text, and No or Undecided give nothing. For any
// other verb, Yes becomes 0, No becomes 1 and anything else becomes 2. For example, Undecided at
// 0.5 gives `Decision{2}` with probability 0.5.
std::optional<Item> decide_item(std::string_view verb,
                                public_::results::Row<std::string, public_::results::Answer> row) {
  using core::answer::Decision;
  if (verb == "filter") {
    if (row.value.decision != Decision::Yes) return std::nullopt;
    return Item(std::move(row.record));
  }
  const std::uint8_t outcome = row.value.decision == Decision::Yes  ? 0
                               : row.value.decision == Decision::No ? 1
                                                                    : 2;
  return Item(Judged{Judgment{Judgment::Decision{outcome}}, row.value.probability});
}

// A decision takes the single listed probability. A choice takes the probability of the first
// entry whose name equals its label. For example, choice "b" with entries a=0.1 and b=0.9 gives
// 0.9, while "c" gives none. Tags, an unlabelled choice or a mismatched probability shape give
// none.
Item details_item(const public_::results::Details& details) {
  std::optional<double> probability;
  if (details.probabilities) {
    const auto& listed = details.probabilities->value;
    if (std::holds_alternative<Judgment::Decision>(details.answer.value)) {
      if (const double* single = std::get_if<double>(&listed)) probability = *single;
    } else if (const auto* choice = std::get_if<Judgment::Choice>(&details.answer.value)) {
      const auto* entries = std::get_if<std::vector<core::answer::Entry>>(&listed);
      if (choice->label && entries != nullptr) {
        for (const core::answer::Entry& entry : *entries) {
          if (entry.name == *choice->label) {
            probability = entry.probability;
            break;
          }
        }
      }
    }
  }
  return Item(Judged{details.answer, probability});
}

namespace {

// Pulls every row of `rows`, sending the items; gives the error that ended
// it, if any. Stops early, without a failure, once the `_Stream` is gone.
template <class Rows, class MakeItem>
std::optional<Error> pulled(Rows& rows, Work& work, MakeItem make_item) {
  for (;;) {
    auto next = rows.pull();
    // No next row: the stream ended without an error.
    if (!next) return std::nullopt;
    if (!*next) {
      Error error = std::move(next->error());
      (void)work.events.send(Event{Failure{error}});
      return error;
    }
    std::optional<Item> item = make_item(std::move(**next));
    // Rows with no item, such as a `filter` row decided No, send nothing.
    if (!item) continue;
    // A failed send means the `_Stream` is gone. Cancelling the internal token stops the engine's
    // work, and no error is returned, so `run` records the abandonment instead.
    if (!work.events.send(Event{std::move(*item)})) {
      *work.lost = true;
      work.internal.cancel();
      return std::nullopt;
    }
  }
}

}  // namespace

void run(Work work) {
  // Runs before anything else, so a throw here reaches `body` with no events sent and the receipt
  // still open.
  if (work.at_start != nullptr) work.at_start();
  std::optional<public_::results::tally::TallyStart> tallied;
  // The tally is started before the call and finished with the call's facts afterwards.
  if (work.tally) tallied.emplace(work.tally->start());

  public_::options::CallOptions options;
  options.cancel = work.internal;
  if (work.token) {
    options.interrupt_check = [caller = *work.token]() { return caller.is_cancelled(); };
  }
  options.batch = work.batch;
  options.context = std::move(work.context);
  if (work.has_deadline) {
    // If the deadline cannot be applied, no call is made: the receipt is finished with the
    // failure, and then the failure and the end are sent, in that order.
    auto with_deadline =
        public_::options::CallOptions::deadline_millis(std::move(options), work.deadline_ms);
    if (!with_deadline) {
      finish_stream_receipt(*work.receipt, nullptr, ErrorTraits::failure(with_deadline.error()),
                            false);
      (void)work.events.send(Event{Failure{std::move(with_deadline.error())}});
      (void)work.events.send(Event{End{}});
      return;
    }
    options = std::move(*with_deadline);
  }

  public_::batch::Records<std::string> records = public_::batch::Records<std::string>::batched(
      [input = std::move(work.input)](std::size_t n, std::vector<std::string>& out) mutable {
        return input.take(n, out);
      });
  std::optional<Error> failed;
  std::optional<public_::results::call::Facts> facts;
  if (work.verb == "decide" || work.verb == "filter") {
    std::unique_ptr<DecideRows> rows =
        work.calls.decide(work.question, std::move(records), std::move(options));
    failed = pulled(*rows, work, [&](auto row) { return decide_item(work.verb, std::move(row)); });
    // The source may give no facts; then the tally is not finished and the receipt gets null
    // facts.
    if (const auto* final_facts = rows->facts()) facts = *final_facts;
  } else {
    std::unique_ptr<DetailRows> rows =
        work.calls.details(work.question, std::move(records), std::move(options));
    failed = pulled(*rows, work, [](auto row) { return std::optional<Item>(details_item(row.value)); });
    if (const auto* final_facts = rows->facts()) facts = *final_facts;
  }
  // The row streams are gone here: their engine threads have ended.

  std::optional<worker::Failure> failure;
  if (failed) failure = ErrorTraits::failure(*failed);
  // Finishing the tally can fail, for example when its request count would overflow. That failure
  // replaces any row failure in the receipt and is sent as a second failure event.
  if (tallied && facts) {
    auto added = std::move(*tallied).finish(*facts);
    if (!added) {
      failure = ErrorTraits::failure(added.error());
      (void)work.events.send(Event{Failure{std::move(added.error())}});
    }
  }
  // Losing the `_Stream` counts only when nothing else failed.
  if (!failure && *work.lost) failure = abandoned();
  // The receipt is finished before `End` is sent, so whoever receives the end finds the receipt
  // done.
  finish_stream_receipt(*work.receipt, facts ? &*facts : nullptr, std::move(failure), false);
  (void)work.events.send(Event{End{std::move(facts)}});
}

void body(Work work) {
  using ::velquorin::engine::workers::forced_unwind;
  // Copies of the sender and the receipt are kept before `work` moves into `run`, so a fault can
  // still be reported.
  Events events = work.events;
  std::shared_ptr<worker::ReceiptState> receipt = work.receipt;
  bool completed = false;
  try {
    ::velquorin::engine::workers::with_engine_diagnostics([&] {
      try {
        run(std::move(work));
        completed = true;
      } catch (...) {
        // A forced unwind is rethrown so that it keeps unwinding; any other exception is
        // swallowed, leaving `completed` false.
        if (forced_unwind()) throw;
        // The fault's payload is dropped here, at the raised depth.
      }
    });
  } catch (...) {
    if (forced_unwind()) throw;
  }
  // Reached only when `run` returned normally; every other path reports a panic.
  if (completed) return;
  try {
    // The first record stays: a fault after run finished the receipt leaves
    // it as run recorded it.
    finish_stream_receipt(*receipt, nullptr, std::nullopt, true);
    (void)events.send(Event{Panicked{}});
  } catch (...) {
    // Nothing but a forced unwind leaves the thread's body.
    if (forced_unwind()) throw;
  }
}

}  // namespace velquorin::py::stream
