// The frame failure's four forms through the call-error operations, and the
// re-numbering of question events by input row.
#include "frame/stop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result/test_events.h"

namespace velquorin::py::frame::stop {
namespace {

using public_::error::Error;
using public_::error::Kind;
using Traits = worker::ErrorTraits<Stop>;

// Facts whose records field alone is set, so each case can be told apart by that one number.
Facts facts_of(std::uint64_t records) {
  Facts f;
  f.records = records;
  return f;
}

// Each form is run through facts, failure and events, then through unaccounted twice (7, then 8)
// and with_facts (9), checking that only a refusal's facts ever move.
TEST(Stop, FourFormsThroughTheCallErrorOperations) {
  struct Case {
    const char* name;
    Stop stop;
    // What `facts` gives before and after `unaccounted` with 7 records, and
    // after `with_facts` with 9.
    std::optional<std::uint64_t> carried;
    std::optional<std::uint64_t> after_unaccounted;
    std::optional<std::uint64_t> after_with_facts;
    worker::Failure failure;
    bool has_events;
  };
  // Cancelled carries two records, to show that a Public stop reports the facts its error holds.
  const Error cancelled = Error::with_facts(Error::cancelled(), facts_of(2));
  // Only the refusals change: without facts, a refusal takes 7 from unaccounted and 9 from
  // with_facts; with facts (4), it keeps 4 through unaccounted and takes 9 from with_facts. Every
  // other form keeps what it carried.
  Case cases[] = {
      {"public without facts", Stop{Stop::Public{Error::of(Kind::Backend, "the backend said no")}},
       std::nullopt, std::nullopt, std::nullopt, {"the backend said no", "backend", false}, false},
      {"public with facts", Stop{Stop::Public{cancelled}}, 2, 2, 2,
       {cancelled.message(), "cancelled", false}, false},
      {"accounted", Stop{Stop::Accounted{AccountedFailure{facts_of(3), Error::of(Kind::Deadline, "late"), {}}}},
       3, 3, 3, {"late", "deadline", false}, true},
      {"refused without facts", Stop::from("the engine omitted an input row"), std::nullopt, 7, 9,
       {"the engine omitted an input row", "usage", false}, false},
      {"refused with facts", Stop::after("the engine added an input row", facts_of(4)), 4, 4, 9,
       {"the engine added an input row", "usage", false}, false},
      {"events lost", Stop{Stop::EventsLost{facts_of(5)}}, 5, 5, 5,
       {"a question event could not be written", "defect", false}, false},
  };
  // Reduces optional facts to their record count; the EXPECT lines compare only this number, or
  // nullopt when there are no facts.
  auto records = [](const std::optional<Facts>& f) -> std::optional<std::uint64_t> {
    if (!f) return std::nullopt;
    return f->records;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records(Traits::facts(c.stop)), c.carried);
    // Reading facts a second time gives the same result, so reading does not consume the stop.
    EXPECT_EQ(records(Traits::facts(c.stop)), c.carried) << "facts can be read twice";
    EXPECT_EQ(Traits::failure(c.stop), c.failure);
    EXPECT_EQ(Traits::events(c.stop).has_value(), c.has_events);

    Stop once = Traits::unaccounted(c.stop, facts_of(7));
    EXPECT_EQ(records(Traits::facts(once)), c.after_unaccounted);
    // The second unaccounted offers 8, yet the count stays at what the first one left, since a
    // refusal that already holds facts ignores new ones.
    Stop twice = Traits::unaccounted(std::move(once), facts_of(8));
    EXPECT_EQ(records(Traits::facts(twice)), c.after_unaccounted) << "the first facts stay";
    EXPECT_EQ(Traits::failure(twice), c.failure) << "kind, message and flag never change";

    // Applied to a copy of the case's original stop, not to `twice`, so the refusal without facts
    // shows 9 and not 7.
    Stop replaced = Stop::with_facts(c.stop, facts_of(9));
    EXPECT_EQ(records(Traits::facts(replaced)), c.after_with_facts);
    EXPECT_EQ(Traits::failure(replaced), c.failure);
  }
}

TEST(Stop, AccountedEventsAreItsDetails) {
  const Stop stop{Stop::Accounted{AccountedFailure{
      facts_of(1), Error::cancelled(), test_events::events_of({{.index = 3, .member = "a"}})}}};
  auto events = Traits::events(stop);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->begin()->index, 3u);
  EXPECT_EQ(*events->begin()->shape->member, "a");
  // A refusal, a public error and a lost-events stop each give no events at all.
  for (const Stop& other : {Stop::from("x"), Stop{Stop::Public{Error::cancelled()}},
                            Stop{Stop::EventsLost{facts_of(1)}}}) {
    EXPECT_FALSE(Traits::events(other));
  }
}

// With positions {0, 3, 4}, the event at index 1 names the second present row and becomes input
// row 3. An index of two or more with two present rows is refused.
TEST(Reindex, EventsNameInputRows) {
  using test_events::EventSpec;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> positions;
    std::vector<EventSpec> events;
    // The indexes afterwards, or the refusal.
    std::vector<std::uint64_t> expected;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"present rows at 0, 3 and 4", {0, 3, 4}, {{.index = 1}}, {3}, std::nullopt},
      {"null, text, null, text", {1, 3}, {{.index = 0, .member = "a"}, {.index = 1, .member = "b"}}, {1, 3},
       std::nullopt},
      {"events of one row stay in their order", {5, 6}, {{.index = 1}, {.index = 0}, {.index = 1}}, {6, 5, 6},
       std::nullopt},
      {"no events", {0}, {}, {}, std::nullopt},
      {"index 2 with two present rows", {0, 1}, {{.index = 2}}, {}, kOutsideInput},
      {"a later event fails the list", {0, 1}, {{.index = 0}, {.index = 7}}, {}, kOutsideInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = test_events::plain_question();
    auto log = std::make_shared<result::EventLog>();
    for (const EventSpec& spec : c.events) ASSERT_TRUE(log->append(test_events::observation_of(q, spec)));
    result::Events events = result::Events::of(log);
    // Dropping `log` leaves `events` as the only holder of the list, which is the in-place case of
    // reindex.
    log.reset();
    auto done = reindex(events, c.positions);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.refusal);
      // After a refusal the events are unusable, so their indexes are not checked.
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test_events::indexes(events), c.expected);
    // Everything but the index stays.
    std::size_t i = 0;
    for (const result::QuestionEvent& e : events) {
      const EventSpec& spec = c.events[i++];
      EXPECT_EQ(e.shape->member ? std::optional(*e.shape->member) : std::nullopt, spec.member);
      EXPECT_EQ(e.position, spec.position);
      EXPECT_EQ(*e.shape->model, "model-a");
    }
  }
}

}  // namespace
}  // namespace velquorin::py::frame::stop
