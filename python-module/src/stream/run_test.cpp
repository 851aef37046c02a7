/*
 * Tests the stream thread without an engine. `scripted` builds a `Work` over a `Scripted` decide
 * source and returns the Python side's ends of the two channels. `drained` plays the Python side:
 * it answers each request for input with every record and an end, and records the variant index of
 * each event. The tests cover the order of events, two failures from a row and a tally overflow, a
 * stream dropped before its first event, a fault turned into a panic, the item rules of each verb,
 * and the truncation of thread names.
 */
#include "stream/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/watchdog.h"
#include "worker/thread.h"

namespace velquorin::py::stream {
namespace {

using public_::error::Error;
using public_::results::Answer;
using public_::results::Row;
using public_::results::call::Facts;
using Pulled = public_::batch::Pulled<Row<std::string, Answer>>;

// Two records with a chosen request count; the tests vary the count to check the receipt and to
// overflow the tally.
Facts facts_of(std::uint64_t requests) {
  Facts f;
  f.records = 2;
  f.requests_sent = requests;
  return f;
}

// A decide row stream that gives its script, then its facts. The records
// are read as a run reads them: all of them before the first row.
class Scripted final : public DecideRows {
 public:
  Scripted(public_::batch::Records<std::string> records, std::deque<Pulled> script,
           std::optional<Facts> facts)
      : records_(std::move(records)), script_(std::move(script)), facts_(std::move(facts)) {}
  // Takes every record, eight at a time, before giving a row, just as `pulled` triggers input
  // through the first pull. `ended_` is set once the script runs out or gives an error.
  Pulled pull() override {
    std::vector<std::string> read;
    while (records_.take(8, read)) {
    }
    if (script_.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    Pulled next = std::move(script_.front());
    script_.pop_front();
    if (next && !*next) ended_ = true;
    return next;
  }
  // Facts appear only once the source has ended, so `run` reads them after its pull loop.
  const Facts* facts() const override { return ended_ && facts_ ? &*facts_ : nullptr; }

 private:
  public_::batch::Records<std::string> records_;
  std::deque<Pulled> script_;
  std::optional<Facts> facts_;
  bool ended_ = false;
};

Pulled row(std::string text, core::answer::Decision decision) {
  return Row<std::string, Answer>{std::move(text), Answer{0.75, decision}};
}

Pulled failed(Error error) { return std::expected<Row<std::string, Answer>, Error>(std::unexpect, std::move(error)); }

struct Stream {
  velquorin::engine::fork_safe::Receiver<Event> events;
  velquorin::engine::fork_safe::Sender<Fed> input;
  std::shared_ptr<worker::ReceiptState> receipt;
  public_::options::CancelToken internal;
};

// The work of a stream over a scripted call, and the Python side's ends.
std::pair<Work, Stream> scripted(std::string verb, std::deque<Pulled> script,
                                 std::optional<Facts> facts,
                                 std::optional<public_::results::tally::Tally> tally = {}) {
  // Two channels: events go from the thread to the Python side, and `Fed` answers go back.
  auto [input_sender, input_receiver] = velquorin::engine::fork_safe::channel<Fed>();
  auto [event_sender, event_receiver] = velquorin::engine::fork_safe::channel<Event>();
  auto internal = public_::options::CancelToken::make();
  auto receipt = worker::ReceiptState::make();
  auto lost = std::make_shared<bool>(false);
  Calls calls;
  calls.decide = [script = std::move(script), facts](const public_::question::Question&,
                                                     public_::batch::Records<std::string> records,
                                                     public_::options::CallOptions) mutable {
    return std::make_unique<Scripted>(std::move(records), std::move(script), std::move(facts));
  };
  // Positional initialisation follows `Work`'s field order. `Input` gets a clone of the event
  // sender so that its requests for input share the event channel, and it shares the `lost` flag
  // with `run`.
  Work work{std::move(calls),
            public_::question::Question::from_json(R"({"decide": "Is it red?"})").value(),
            std::nullopt,
            std::nullopt,
            false,
            -1,
            std::nullopt,
            std::move(verb),
            internal,
            Input(event_sender.clone(), std::move(input_receiver), lost),
            std::move(event_sender),
            receipt,
            std::move(tally),
            lost,
            nullptr};
  return {std::move(work), Stream{std::move(event_receiver), std::move(input_sender), receipt, internal}};
}

// What the Python side sees: each event's index in the variant, answering
// requests for input with `records` and the end; the receipt must be done
// when the end arrives.
std::vector<std::size_t> drained(Stream& stream, std::vector<std::string> records) {
  std::vector<std::size_t> seen;
  for (;;) {
    std::optional<Event> event = stream.events.recv();
    if (!event) break;
    seen.push_back(event->index());
    if (std::holds_alternative<WantInput>(*event)) {
      (void)stream.input.send(Fed{std::exchange(records, {}), true});
    }
    if (std::holds_alternative<End>(*event)) {
      // Checks the promise in `run` that the receipt is finished before the end is sent.
      EXPECT_TRUE(stream.receipt->done());
    }
  }
  return seen;
}

// Match the order of the alternatives in `Event`.
constexpr std::size_t kWant = 0, kItem = 1, kFailure = 2, kEnd = 3, kPanicked = 4;

TEST(StreamRun, ItemsThenTheEndAfterTheReceipt) {
  test::with_watchdog([] {
    using core::answer::Decision;
    auto [work, stream] = scripted(
        "filter", {row("a", Decision::Yes), row("b", Decision::No), row("c", Decision::Yes)},
        facts_of(2));
    std::thread thread([work = std::move(work)]() mutable { body(std::move(work)); });
    // "b" is decided No and dropped, so three rows give two items after the single request for
    // input.
    EXPECT_EQ(drained(stream, {"a", "b", "c"}),
              (std::vector<std::size_t>{kWant, kItem, kItem, kEnd}));
    thread.join();
    auto record = stream.receipt->record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, "succeeded");
    EXPECT_EQ(record->facts->requests_sent, 2u);
  });
}

TEST(StreamRun, AtMostTwoFailuresThenExactlyOneEnd) {
  test::with_watchdog([] {
    using core::answer::Decision;
    // A failed row, then a tally that cannot take the facts: two failures,
    // the tally's recorded.
    auto tally = public_::results::tally::Tally::make();
    // Loads the tally with the largest request count, so adding this call's one request overflows
    // it.
    ASSERT_TRUE(tally.start().finish(facts_of(std::numeric_limits<std::uint64_t>::max())));
    auto [work, stream] = scripted("decide", {row("a", Decision::Yes), failed(Error::usage("refused"))},
                                   facts_of(1), tally);
    std::thread thread([work = std::move(work)]() mutable { body(std::move(work)); });
    // The row failure comes first and the tally failure second; the receipt keeps the tally's
    // message.
    EXPECT_EQ(drained(stream, {"a", "b"}),
              (std::vector<std::size_t>{kWant, kItem, kFailure, kFailure, kEnd}));
    thread.join();
    auto record = stream.receipt->record();
    ASSERT_TRUE(record && record->failure);
    EXPECT_EQ(record->outcome, "failed");
    EXPECT_EQ(record->failure->message, "defect: tally request count overflowed");
  });
}

TEST(StreamRun, AGoneStreamIsNoSuccess) {
  test::with_watchdog([] {
    using core::answer::Decision;
    auto [work, stream] = scripted("decide", {row("a", Decision::Yes)}, facts_of(1));
    {
      // The Python side is gone before the first event.
      auto gone = std::move(stream.events);
    }
    run(std::move(work));
    // The failed item send cancels the internal token.
    EXPECT_TRUE(stream.internal.is_cancelled());
    auto record = stream.receipt->record();
    ASSERT_TRUE(record && record->failure);
    EXPECT_EQ(record->outcome, "failed");
    EXPECT_EQ(record->failure->kind, "cancelled");
    EXPECT_EQ(record->failure->message, "the call was cancelled");
  });
}

TEST(StreamRun, AFaultIsPanicked) {
  test::with_watchdog([] {
    auto [work, stream] = scripted("decide", {}, facts_of(1));
    // The throw comes before `run` sends anything, so the only event should be the panic from
    // `body`.
    work.at_start = [] { throw std::runtime_error("fault in the work"); };
    body(std::move(work));
    std::vector<std::size_t> seen;
    while (auto event = stream.events.recv()) seen.push_back(event->index());
    EXPECT_EQ(seen, std::vector<std::size_t>{kPanicked});
    EXPECT_EQ(stream.receipt->record()->outcome, "panicked");
  });
}

TEST(StreamRun, ItemsByVerb) {
  using core::answer::Decision;
  using public_::results::Judgment;
  auto judged = [](std::optional<Item> item) { return std::get<Judged>(*item); };
  // Undecided under `filter` yields no item.
  EXPECT_FALSE(decide_item("filter", {"a", Answer{0.9, Decision::Undecided}}));
  EXPECT_EQ(std::get<std::string>(*decide_item("filter", {"a", Answer{0.9, Decision::Yes}})), "a");
  Judged undecided = judged(decide_item("decide", {"a", Answer{0.5, Decision::Undecided}}));
  EXPECT_EQ(undecided.value, (Judgment{Judgment::Decision{2}}));
  EXPECT_EQ(undecided.probability, 0.5);

  public_::results::Details details;
  details.answer = Judgment{Judgment::Choice{"b"}};
  details.probabilities =
      public_::results::Probabilities{std::vector<core::answer::Entry>{{"a", 0.1}, {"b", 0.9}}};
  EXPECT_EQ(std::get<Judged>(details_item(details)).probability, 0.9);
  details.answer = Judgment{Judgment::Choice{"c"}};
  EXPECT_EQ(std::get<Judged>(details_item(details)).probability, std::nullopt);
  // A tags answer gets no probability even when entries are listed.
  details.answer = Judgment{Judgment::Tags{{"a"}}};
  EXPECT_EQ(std::get<Judged>(details_item(details)).probability, std::nullopt);
  details.answer = Judgment{Judgment::Decision{0}};
  details.probabilities = public_::results::Probabilities{0.8};
  EXPECT_EQ(std::get<Judged>(details_item(details)).probability, 0.8);
}

TEST(JoinableThreads, NameThemselvesWholeOrByTheKernelsPrefix) {
  std::string seen;
  auto started = worker::start_joinable("velquorin-stream", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(started);
  started->join();
  // "velquorin-stream" has 16 characters; the kernel keeps 15 plus the terminating NUL, so the
  // name is cut to "velquorin-strea".
  EXPECT_EQ(seen, "velquorin-strea");
}

}  // namespace
}  // namespace velquorin::py::stream
