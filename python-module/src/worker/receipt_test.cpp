/*
 * Tests the terminal record builder, ReceiptState and the call-thread body. Table cases pair
 * terminal() outcomes with numbered or lost snapshots and check the outcome, the facts, the detail
 * count and the failure. ReceiptState tests cover first-record-wins, waking several waiters, and a
 * forked child reading a stored record while a parent thread holds the lock. CallThread tests
 * drive run_inner on a thread through run_here, with giving() supplying a fixed operation result.
 * They check the message sent, the record stored, the options the operation sees, the effects on a
 * tally, and the thread on which an undelivered outcome is destroyed.
 */
#include "worker/receipt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "result/test_events.h"
#include "testing/child.h"
#include "testing/watchdog.h"
#include "worker/call_thread.h"

namespace velquorin::py::worker {
namespace {

using public_::error::Error;
using public_::results::call::Facts;
using Value = std::string;
using Out = Outcome<Value, Error>;

// requests_sent tells facts apart, so a test can see whose facts reached a record or a tally.
Facts facts_of(std::uint64_t requests) {
  Facts f;
  f.requests_sent = requests;
  f.records = 1;
  f.model = "model-a";
  return f;
}

// The n events are numbered from index 0, which the cases' want_first of 0 relies on.
Snapshot events(int n) { return test_events::numbered(static_cast<std::uint64_t>(n)); }

// A snapshot that lost an event. terminal() turns a success with such a snapshot into a defect
// failure.
Snapshot lost() { return std::unexpected(result::EventsLost{}); }

TEST(Terminal, RecordsByOutcomeAndSnapshot) {
  // The value's own events start at index 10. A record that kept them therefore shows a first
  // index of 10, against the snapshot's 0. With own = 0 the details are empty, and the snapshot is
  // used.
  auto completed = [](int own) {
    auto c = result::Completed<Value>::make("v", facts_of(1));
    c.details = test_events::numbered(static_cast<std::uint64_t>(own), 10);
    return Out(std::move(c));
  };
  // The error carries requests_sent 2 and the completed value carries 1, so the records show which
  // source's facts they took.
  const Error with_facts = Error::with_facts(Error::usage("refused"), facts_of(2));
  const Error without = Error::cancelled();
  struct Case {
    const char* name;
    Out outcome;
    Snapshot snapshot;
    std::string_view want_outcome;
    std::optional<std::uint64_t> want_requests;
    std::optional<std::size_t> want_details;
    // The first detail's index, when there are details.
    std::uint64_t want_first = 0;
    std::optional<Failure> want_failure;
  };
  // An error without facts gets no details, even with a snapshot of 2 events. An error with facts
  // takes the snapshot's 2 events, or none when they were lost, and keeps its own failure in both
  // cases.
  Case cases[] = {
      {"panicked", std::nullopt, events(2), "panicked", std::nullopt, std::nullopt, 0, std::nullopt},
      {"error with facts takes the snapshot", Out(std::unexpected(with_facts)), events(2),
       "failed", 2, 2, 0, Failure{"refused", "usage", false}},
      {"error with facts, events lost", Out(std::unexpected(with_facts)), lost(), "failed", 2,
       std::nullopt, 0, Failure{"refused", "usage", false}},
      {"error without facts has no details", Out(std::unexpected(without)), events(2), "failed",
       std::nullopt, std::nullopt, 0, Failure{"the call was cancelled", "cancelled", false}},
      {"success takes the snapshot", completed(0), events(3), "succeeded", 1, 3, 0, std::nullopt},
      {"success keeps its own details", completed(1), events(3), "succeeded", 1, 1, 10, std::nullopt},
      {"success with lost events fails", completed(0), lost(), "failed", 1, std::nullopt, 0,
       Failure{"a question event could not be written", "defect", false}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // terminal() consumes the snapshot, so each case's snapshot is moved in and used once.
    const Terminal t = terminal<Value, Error>(c.outcome, std::move(c.snapshot));
    EXPECT_EQ(t.outcome, c.want_outcome);
    EXPECT_EQ(t.facts ? std::optional(t.facts->requests_sent) : std::nullopt, c.want_requests);
    EXPECT_EQ(t.details ? std::optional(t.details->size()) : std::nullopt, c.want_details);
    // The first index is checked only when the details are not empty.
    if (t.details && !t.details->empty()) {
      EXPECT_EQ(t.details->begin()->index, c.want_first);
    }
    EXPECT_EQ(t.failure, c.want_failure);
  }
}

// The record and the call's details are one list: the record holds a view,
// not a copy of the events.
TEST(Terminal, SharesTheEventsItShows) {
  const Snapshot snapshot = events(2);
  const Terminal t = terminal<Value, Error>(Out(result::Completed<Value>::make("v", facts_of(1))), snapshot);
  ASSERT_TRUE(t.details);
  EXPECT_EQ(t.details->begin()->shape, snapshot->begin()->shape);
  // Equal addresses of the question hash bytes show that the record and the snapshot point at the
  // same storage.
  EXPECT_EQ(&*t.details->begin()->question_sha256.bytes, &*snapshot->begin()->question_sha256.bytes);
}

TEST(ReceiptState, TheFirstRecordStays) {
  auto state = ReceiptState::make();
  EXPECT_FALSE(state->done());
  Terminal succeeded;
  succeeded.outcome = "succeeded";
  state->finish(succeeded);
  // This later panicked record is ignored, because the succeeded record was stored first.
  state->finish(Terminal{});
  ASSERT_TRUE(state->record());
  EXPECT_EQ(state->record()->outcome, "succeeded");
}

// Each waiter asks to wait an hour, so all three returning with a record shows the finish woke
// them. A waiter that starts after the finish sees done_ through the wait predicate and returns at
// once.
TEST(ReceiptState, AFinishWakesEveryWaiter) {
  auto state = ReceiptState::make();
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (state->wait_for(std::chrono::hours(1))) ++woken;
    });
  }
  state->finish(Terminal{});
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 3);
}

// A child of fork() reads a stored record without the lock, which a thread
// of the parent may hold at the fork; it sees the state as another
// process's, in which nothing more can be stored.
TEST(ReceiptState, AForkedChildReadsAStoredRecordWithoutTheLock) {
  std::shared_ptr<ReceiptState> state = ReceiptState::make();
  Terminal succeeded;
  succeeded.outcome = "succeeded";
  // The record is stored before the fork. Only a stored record can be read in the child without
  // the lock.
  state->finish(std::move(succeeded));
  test::Event held;
  test::Event release;
  // The holder keeps the receipt lock across the fork and waits up to 30 s for the release.
  std::thread holder([&] {
    std::lock_guard lock(state->lock_for_test());
    held.set();
    (void)release.wait_for(std::chrono::seconds(30));
  });
  ASSERT_TRUE(held.wait_for(std::chrono::seconds(30)));
  const int child = test::run_in_child(
      [&] {
        CHILD_CHECK(state->done());
        const std::optional<Terminal> record = state->record();
        CHILD_CHECK(record && record->outcome == "succeeded");
        // In the child, current() differs from the owner, which is what waited() checks to refuse
        // a wait that could never end.
        CHILD_CHECK(state->owner() != ::velquorin::engine::process::current());
        return 0;
      },
      std::chrono::seconds(10));
  // The lock is released only after the child has returned, so the lock is held for the child's
  // whole run.
  release.set();
  holder.join();
  EXPECT_EQ(child, 0);
  EXPECT_EQ(state->owner(), ::velquorin::engine::process::current());
}

TEST(StreamReceipt, OutcomeFromTheFlagAndTheFailure) {
  const Facts f = facts_of(4);
  struct Case {
    const Facts* facts;
    std::optional<Failure> failure;
    bool panicked;
    std::string_view want;
  };
  // The panicked case passes no facts and no failure. finish_stream_receipt never sets details in
  // any case.
  const Case cases[] = {
      {&f, std::nullopt, false, "succeeded"},
      {&f, Failure{"m", "backend", true}, false, "failed"},
      {nullptr, std::nullopt, true, "panicked"},
  };
  for (const Case& c : cases) {
    auto state = ReceiptState::make();
    stream_receipt::finish_stream_receipt(*state, c.facts, c.failure, c.panicked);
    const Terminal t = *state->record();
    EXPECT_EQ(t.outcome, c.want);
    EXPECT_EQ(t.facts.has_value(), c.facts != nullptr);
    EXPECT_FALSE(t.details);
    EXPECT_EQ(t.failure, c.failure);
  }
}

// One run of the thread body on this thread: gives the message it sent and
// the receipt's record.
struct Ran {
  std::optional<Message<Value, Error>> message;
  std::optional<Terminal> record;
};

Ran run_here(Operation<Value, Error> operation, CallControls controls = {},
             std::optional<public_::results::tally::Tally> tally = std::nullopt,
             ThreadSeam seam = {}) {
  auto receipt = ReceiptState::make();
  // The receiver stays alive until after run_inner returns, so the send is accepted.
  auto [sender, receiver] = ::velquorin::engine::fork_safe::channel<Message<Value, Error>>();
  run_inner<Value, Error>(Captured<Value, Error>{std::move(controls), std::move(operation),
                                                 std::move(tally),
                                                 public_::options::CancelToken::make(), receipt,
                                                 result::Observations::make(), std::move(sender),
                                                 seam});
  Ran ran;
  // A zero timeout only collects a message that was already sent. No message means the body
  // dropped the sending end without sending.
  if (auto got = receiver.recv_timeout(std::chrono::seconds(0))) ran.message = std::move(*got);
  ran.record = receipt->record();
  return ran;
}

Operation<Value, Error> giving(std::expected<result::Completed<Value>, Error> outcome) {
  Operation<Value, Error> op;
  // The outcome is captured by value and copied on every run.
  op.run = [outcome = std::move(outcome)](public_::options::CallOptions) { return outcome; };
  return op;
}

TEST(CallThread, AFaultInTheWorkIsTheEmptyMessage) {
  Operation<Value, Error> op;
  op.run = [](public_::options::CallOptions) -> std::expected<result::Completed<Value>, Error> {
    throw std::runtime_error("fault");
  };
  Ran ran = run_here(std::move(op));
  ASSERT_TRUE(ran.message);
  // A message is present but empty: a fault in the work becomes the empty outcome.
  EXPECT_FALSE(*ran.message);
  EXPECT_EQ(ran.record->outcome, "panicked");
  // A depth of 0 shows that with_engine_diagnostics restored the depth even though the work threw.
  EXPECT_EQ(::velquorin::engine::workers::DIAGNOSTIC_DEPTH, 0u);
}

TEST(CallThread, FaultsWhileRecordingDropTheMessageAndLeaveARecord) {
  for (int step : {2, 3, 5, 6}) {
    SCOPED_TRACE(step);
    // The variable is static so that the capture-less lambda, passed as a function pointer, can
    // read it.
    static int faulting = 0;
    faulting = step;
    Ran ran = run_here(giving(result::Completed<Value>::make("v", facts_of(1))), {}, std::nullopt,
                       ThreadSeam{[](int n) {
                         if (n == faulting) throw std::runtime_error("fault");
                       }});
    EXPECT_FALSE(ran.message);
    ASSERT_TRUE(ran.record);
    // Steps 2 and 3 throw before finish, so the catch stores panicked. Steps 5 and 6 throw after
    // succeeded is stored, and that record stays. The send comes after step 6, so no message is
    // sent at any of these steps.
    EXPECT_EQ(ran.record->outcome, step < 4 ? "panicked" : "succeeded");
  }
}

TEST(CallThread, TheOptionsTheOperationSees) {
  auto caller = public_::options::CancelToken::make();
  bool had_deadline = false;
  bool interrupt_follows_the_caller = false;
  std::optional<std::string> context;
  Operation<Value, Error> op;
  op.context = "shared";
  op.batch = core::batch::Setting::max();
  op.run = [&](public_::options::CallOptions options)
      -> std::expected<result::Completed<Value>, Error> {
    had_deadline = options.deadline.has_value();
    // The check is false before the cancel and true after it, which shows it reads the caller's
    // token live rather than a value copied up front.
    const bool before = options.interrupt_check();
    caller.cancel();
    interrupt_follows_the_caller = !before && options.interrupt_check();
    context = options.context;
    EXPECT_TRUE(options.batch.has_value());
    EXPECT_TRUE(options.cancel.has_value());
    EXPECT_TRUE(static_cast<bool>(options.observer));
    return result::Completed<Value>::make("v", facts_of(1));
  };
  // has_deadline with 1000 ms, so deadline_millis sets options.deadline.
  Ran ran = run_here(std::move(op), CallControls{true, 1000, caller});
  EXPECT_TRUE(had_deadline);
  EXPECT_TRUE(interrupt_follows_the_caller);
  EXPECT_EQ(context, "shared");
  ASSERT_TRUE(ran.message && *ran.message && **ran.message);
}

TEST(CallThread, TalliesOfSuccessAndFailure) {
  auto tally = public_::results::tally::Tally::make();
  run_here(giving(result::Completed<Value>::make("v", facts_of(2))), {}, tally);
  EXPECT_EQ(tally.facts().requests_sent, 2u);
  run_here(giving(std::unexpected(Error::with_facts(Error::usage("u"), facts_of(3)))), {}, tally);
  EXPECT_EQ(tally.facts().requests_sent, 5u);
  // An error without facts adds nothing to the tally, so the total stays at 5 (2 + 3).
  run_here(giving(std::unexpected(Error::usage("u"))), {}, tally);
  EXPECT_EQ(tally.facts().requests_sent, 5u);

}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CallThread, ATallyOverflowReplacesTheOutcome) {
  struct Case {
    const char* message;
    void (*fill)(Facts&);
  };
  const Case cases[] = {
      {"defect: tally record count overflowed", [](Facts& f) { f.records = kMax; }},
      {"defect: tally request count overflowed", [](Facts& f) { f.requests_sent = kMax; }},
      {"defect: tally cache count overflowed", [](Facts& f) { f.cache_answers = kMax; }},
      {"defect: tally token count overflowed", [](Facts& f) { f.input_tokens = kMax; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto full = public_::results::tally::Tally::make();
    Facts near;
    c.fill(near);
    // Fills one counter of the tally to the maximum before the call runs.
    ASSERT_TRUE(full.start().finish(near));
    Facts one = facts_of(1);
    // Setting every counter to 1 means whichever counter sits at the maximum overflows.
    one.cache_answers = 1;
    one.input_tokens = 1;
    one.output_tokens = 1;
    Ran ran = run_here(giving(result::Completed<Value>::make("v", one)), {}, full);
    ASSERT_TRUE(ran.message && *ran.message);
    // The tally's finish error replaces the successful outcome, so terminal() sees an error and
    // records failed.
    ASSERT_FALSE(**ran.message);
    EXPECT_EQ((**ran.message).error().message(), c.message);
    EXPECT_EQ(ran.record->outcome, "failed");
  }
}

TEST(CallThread, ARefusedDeadlineRunsNothingAndTouchesNoTally) {
  auto tally = public_::results::tally::Tally::make();
  bool ran_op = false;
  Operation<Value, Error> op;
  op.run = [&](public_::options::CallOptions) -> std::expected<result::Completed<Value>, Error> {
    ran_op = true;
    return result::Completed<Value>::make("v", facts_of(1));
  };
  // 4294967295 s is 4294967295000 ms, so this deadline is 1 ms over the limit. work refuses it
  // before the tally starts or the operation runs.
  Ran ran = run_here(std::move(op), CallControls{true, 4294967295001, std::nullopt}, tally);
  EXPECT_FALSE(ran_op);
  ASSERT_TRUE(ran.message && *ran.message && !**ran.message);
  EXPECT_EQ((**ran.message).error().message(),
            "a deadline of 4294967295001 milliseconds is not -1, 0, or a positive budget of at "
            "most 4294967295 seconds");
  // An untouched tally has the same facts as a fresh one.
  EXPECT_EQ(tally.facts(), public_::results::tally::Tally::make().facts());
}

// A value whose destruction takes the receipt's lock and the result
// channel's: it deadlocks if destroyed under either.
struct Touching;
using TouchingSender = ::velquorin::engine::fork_safe::Sender<Message<Touching, Error>>;
struct Touching {
  std::shared_ptr<ReceiptState> receipt;
  std::optional<TouchingSender> channel;
  std::thread::id* destroyed_on = nullptr;
  Touching() = default;
  // Only the last holder touches the locks.
  Touching(Touching&& other) noexcept
      : receipt(std::move(other.receipt)),
        channel(std::move(other.channel)),
        destroyed_on(std::exchange(other.destroyed_on, nullptr)) {}
  // The moved-from object loses destroyed_on, so only the last holder runs the destructor's
  // checks.
  Touching& operator=(Touching&& other) noexcept {
    receipt = std::move(other.receipt);
    channel = std::move(other.channel);
    destroyed_on = std::exchange(other.destroyed_on, nullptr);
    return *this;
  }
  ~Touching() {
    // Moved-from objects do nothing here.
    if (destroyed_on == nullptr) return;
    (void)receipt->done();
    (void)channel->clone();
    *destroyed_on = std::this_thread::get_id();
  }
};

TEST(CallThread, AnUndeliveredOutcomeIsDestroyedWithNoLockHeld) {
  test::with_watchdog([] {
    auto receipt = ReceiptState::make();
    auto [sender, receiver] = ::velquorin::engine::fork_safe::channel<Message<Touching, Error>>();
    // The value holds a clone of the sender, so the channel itself stays usable when the value is
    // destroyed.
    const TouchingSender kept = sender;
    std::thread::id destroyed_on;
    Operation<Touching, Error> op;
    op.run = [&](public_::options::CallOptions) -> std::expected<result::Completed<Touching>, Error> {
      Touching value;
      value.receipt = receipt;
      value.channel = kept;
      value.destroyed_on = &destroyed_on;
      return result::Completed<Touching>::make(std::move(value), facts_of(1));
    };
    { auto gone = std::move(receiver); }  // the runner stopped waiting
    // A separate thread gives a known id to compare against the thread on which the value is
    // destroyed.
    std::thread thread([&, sender = std::move(sender)]() mutable {
      run_inner<Touching, Error>(Captured<Touching, Error>{
          {}, std::move(op), std::nullopt, public_::options::CancelToken::make(), receipt,
          result::Observations::make(), std::move(sender), {}});
    });
    const std::thread::id call_thread = thread.get_id();
    thread.join();
    // The send was refused because the receiver was gone, and the returned outcome was destroyed
    // on the call thread.
    EXPECT_EQ(destroyed_on, call_thread);
    // The record was stored before the send was attempted, so the receipt shows succeeded even
    // though the outcome was never delivered.
    EXPECT_EQ(receipt->record()->outcome, "succeeded");
  });
}

}  // namespace
}  // namespace velquorin::py::worker
