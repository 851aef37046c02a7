// The engine side of a find call, run as a single call's work: the find is
// asked, then its question and choice are shown to the observer.
#include "public/pull.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/find.h"
#include "core/records.h"
#include "core/text.h"
#include "public/options.h"
#include "public/question.h"
#include "public/results/observation.h"
#include "testing/planned_backend.h"

namespace velquorin::public_::pull {
namespace {

namespace observed = results::observation;

// Builds a find over `units` records whose texts run "unit text 0" to "unit text N-1", with a
// fixed question and model. Each make() result is unwrapped with value(), so a refused text or
// model name throws std::bad_expected_access instead of failing an assertion.
core::find::Find find_over(std::size_t units) {
  std::vector<core::records::Record> items;
  for (std::size_t i = 0; i < units; ++i) items.emplace_back("unit text " + std::to_string(i));
  return core::find::Find::make(core::text::QuestionText::make("Which one is red?").value(), items,
                                core::text::ModelName::make("zil-1.13.0").value(), false)
      .value();
}

// The scripted backend reply gives the fourth unit the most weight (0.7 against at most 0.1 for
// the rest). The first test therefore expects the zero-based selection and choice 3.
constexpr const char* kFourth =
    R"([{"answers":{"q1":{"type":"choice","probabilities":)"
    R"({"u001":0.1,"u002":0.05,"u003":0.05,"u004":0.7,"u005":0.1}}}}])";

// What the observer saw of one event.
struct Seen {
  // Stays empty unless the event carries a question, so the first event can be told apart from the
  // choice event.
  std::optional<std::string> digest;
  std::optional<observed::ValueEvent> value_event;
  std::optional<std::uint64_t> choice;
};

class FindCall : public velquorin::test::PlannedBackend {};

// Expects exactly two observer events, in order. The first carries the find's question digest and
// no value event. The second is the FindChoice with choice 3. The facts count one record and one
// request.
TEST_F(FindCall, ShowsTheFindsQuestionThenItsChoice) {
  ASSERT_TRUE(fake_->script(kFourth).has_value());
  auto engine = PlannedBackend::engine(settings("/pull-find"));
  const question::Question q = question::Question::find("Which one is red?").value();
  const core::find::Find find = find_over(5);
  std::vector<Seen> seen;
  options::CallOptions o;
  // Copies only the fields the test checks. `seen` is captured by reference and outlives run_call,
  // which returns before the assertions read it.
  o.observer = [&](const observed::RecordObservation& event) {
    Seen s{.digest = std::nullopt, .value_event = event.value_event, .choice = event.choice};
    if (event.question != nullptr) s.digest = event.question->question_sha256;
    seen.push_back(std::move(s));
  };
  auto stop = options::Stop::begin(std::move(o));
  ASSERT_TRUE(stop.has_value());
  auto call = stop->run_call([&](const velquorin::engine::Cancel& cancel) {
    return found(*stop, cancel, *engine, q, find);
  });
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->value.selection.unit, std::optional<std::size_t>(3));
  EXPECT_EQ(call->facts.records, 1u);
  EXPECT_EQ(call->facts.requests_sent, 1u);
  ASSERT_EQ(seen.size(), 2u);
  // The find's own digest is compared, not one taken from `q`, as the failure message notes.
  EXPECT_EQ(seen[0].digest, find.question_sha256().value()) << "the find's digest, not its question's";
  EXPECT_FALSE(seen[0].value_event);
  EXPECT_EQ(seen[1].value_event, observed::ValueEvent::FindChoice);
  EXPECT_EQ(seen[1].choice, std::optional<std::uint64_t>(3));
}

// A scripted 400 status must come back as a Backend error that still carries facts. The observer
// never runs, because the question and choice are shown only after the ask succeeds.
TEST_F(FindCall, AFailedRequestIsTheCallsBackendErrorWithFacts) {
  ASSERT_TRUE(fake_->script(R"([{"status":400}])").has_value());
  auto engine = PlannedBackend::engine(settings("/pull-find-failed"));
  const question::Question q = question::Question::find("Which one is red?").value();
  const core::find::Find find = find_over(5);
  int observed_events = 0;
  options::CallOptions o;
  o.observer = [&](const observed::RecordObservation&) { ++observed_events; };
  auto stop = options::Stop::begin(std::move(o));
  ASSERT_TRUE(stop.has_value());
  auto call = stop->run_call([&](const velquorin::engine::Cancel& cancel) {
    return found(*stop, cancel, *engine, q, find);
  });
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().kind(), error::Kind::Backend);
  EXPECT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(observed_events, 0);
}

// No reply is scripted. The test relies only on the observer throwing on its first call and
// expects the exception to leave run_call.
TEST_F(FindCall, AnObserverFaultIsRaisedByTheCall) {
  auto engine = PlannedBackend::engine(settings("/pull-find-fault"));
  const question::Question q = question::Question::find("Which one is red?").value();
  const core::find::Find find = find_over(5);
  int calls = 0;
  options::CallOptions o;
  o.observer = [&](const observed::RecordObservation&) {
    ++calls;
    throw std::runtime_error("observer broke");
  };
  auto stop = options::Stop::begin(std::move(o));
  ASSERT_TRUE(stop.has_value());
  EXPECT_THROW((void)stop->run_call([&](const velquorin::engine::Cancel& cancel) {
    return found(*stop, cancel, *engine, q, find);
  }),
               std::runtime_error);
  // A count of one shows that the second event is not shown once the first callback has faulted.
  EXPECT_EQ(calls, 1) << "no callback runs after a fault";
}

}  // namespace
}  // namespace velquorin::public_::pull
