// The frame failure's four forms through the call-error operations, and the
// re-numbering of question events by input row.
#include "frame/stop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velquorin::py::frame::stop {
namespace {

using core::json::Json;
using public_::error::Error;
using public_::error::Kind;
using Traits = worker::ErrorTraits<Stop>;

Facts facts_of(std::uint64_t records) {
  Facts f;
  f.records = records;
  return f;
}

Json parsed(std::string_view text) {
  auto json = Json::parse(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json ? std::move(*json) : Json();
}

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
  const Error cancelled = Error::with_facts(Error::cancelled(), facts_of(2));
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
  auto records = [](const std::optional<Facts>& f) -> std::optional<std::uint64_t> {
    if (!f) return std::nullopt;
    return f->records;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records(Traits::facts(c.stop)), c.carried);
    EXPECT_EQ(records(Traits::facts(c.stop)), c.carried) << "facts can be read twice";
    EXPECT_EQ(Traits::failure(c.stop), c.failure);
    EXPECT_EQ(Traits::events(c.stop).has_value(), c.has_events);

    Stop once = Traits::unaccounted(c.stop, facts_of(7));
    EXPECT_EQ(records(Traits::facts(once)), c.after_unaccounted);
    Stop twice = Traits::unaccounted(std::move(once), facts_of(8));
    EXPECT_EQ(records(Traits::facts(twice)), c.after_unaccounted) << "the first facts stay";
    EXPECT_EQ(Traits::failure(twice), c.failure) << "kind, message and flag never change";

    Stop replaced = Stop::with_facts(c.stop, facts_of(9));
    EXPECT_EQ(records(Traits::facts(replaced)), c.after_with_facts);
    EXPECT_EQ(Traits::failure(replaced), c.failure);
  }
}

TEST(Stop, AccountedEventsAreACopyOfItsDetails) {
  const Stop stop{Stop::Accounted{AccountedFailure{
      facts_of(1), Error::cancelled(), {parsed(R"({"index":3,"member":"a"})")}}}};
  auto events = Traits::events(stop);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0], parsed(R"({"index":3,"member":"a"})"));
}

TEST(Reindex, EventsNameInputRows) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> positions;
    std::vector<std::string> events;
    // The events afterwards, or the refusal.
    std::vector<std::string> expected;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"present rows at 0, 3 and 4", {0, 3, 4}, {R"({"index":1})"}, {R"({"index":3})"}, std::nullopt},
      {"null, text, null, text", {1, 3}, {R"({"index":0,"member":"a"})", R"({"index":1,"member":"b"})"},
       {R"({"index":1,"member":"a"})", R"({"index":3,"member":"b"})"}, std::nullopt},
      {"the other members keep their order", {5},
       {R"({"stage":"x","index":0,"position":2,"answer":{"index":9}})"},
       {R"({"stage":"x","index":5,"position":2,"answer":{"index":9}})"}, std::nullopt},
      {"no events", {0}, {}, {}, std::nullopt},
      {"index 2 with two present rows", {0, 1}, {R"({"index":2})"}, {}, kOutsideInput},
      {"a negative index", {0, 1}, {R"({"index":-1})"}, {}, kNoIndex},
      {"a fractional index", {0, 1}, {R"({"index":1.5})"}, {}, kNoIndex},
      {"a text index", {0, 1}, {R"({"index":"x"})"}, {}, kNoIndex},
      {"no index", {0, 1}, {R"({"member":"a"})"}, {}, kNoIndex},
      {"not an object", {0, 1}, {R"([0])"}, {}, kNoIndex},
      {"a later event fails the list", {0, 1}, {R"({"index":0})", R"({"index":7})"}, {}, kOutsideInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> events;
    for (const std::string& e : c.events) events.push_back(parsed(e));
    auto done = reindex(events, c.positions);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(events.size(), c.expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::string written;
      events[i].serialize(written);
      EXPECT_EQ(written, c.expected[i]);
    }
  }
}

}  // namespace
}  // namespace velquorin::py::frame::stop
