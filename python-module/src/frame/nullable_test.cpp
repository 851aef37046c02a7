// Present rows spread back over the input rows, and what a run makes of
// its operation's outcome: the events numbered by input row, lost events,
// and failures with or without the call's facts.
#include "frame/nullable.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/test_events.h"

namespace velquorin::py::frame::nullable {
namespace {

using public_::error::Error;
using stop::Facts;
using stop::Stop;

// Builds facts with only the record count set, so a case can check that the count it put in (7 or
// 1 or 2 below) comes out unchanged on a value or a failure.
Facts facts_of(std::uint64_t records) {
  Facts f;
  f.records = records;
  return f;
}

// One question event at `index` for member "m"; as a value's own details it stands for events the
// operation already gave, which `settled` keeps in preference to the list's.
result::Events event(std::uint64_t index) { return test_events::events_of({{.index = index, .member = "m"}}); }

const std::string* refusal_of(const Stop& s) {
  const auto* r = std::get_if<Stop::Refused>(&s.alternative);
  return r == nullptr ? nullptr : &r->text;
}

// The k-th answer is the integer k, so a present row must hold its rank among present rows: rows
// {null, "b", null, "d"} with 2 answers give {none, 0, none, 1}; with 1 answer "d" finds the
// answers spent (kOmitted); with 3 answers one is left over after the walk (kAdded).
TEST(Aligned, PresencePatternsByAnswerCount) {
  using Row = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::size_t answers;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"all present", {"a", "b", "c"}, 3, std::nullopt},
      {"all null, no answers", {std::nullopt, std::nullopt}, 0, std::nullopt},
      {"null, text, null, text", {std::nullopt, "b", std::nullopt, "d"}, 2, std::nullopt},
      {"an empty text counts as present", {"", std::nullopt}, 1, std::nullopt},
      {"no rows", {}, 0, std::nullopt},
      {"one answer short", {std::nullopt, "b", std::nullopt, "d"}, 1, kOmitted},
      {"one answer over", {std::nullopt, "b", std::nullopt, "d"}, 3, kAdded},
      {"answers for no present row", {std::nullopt}, 1, kAdded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> answers;
    for (std::size_t k = 0; k < c.answers; ++k) answers.push_back(static_cast<int>(k));
    result::Completed<std::vector<int>> completed{facts_of(7), answers, event(0)};
    auto spread = aligned<int>(c.rows, std::move(completed));
    if (c.refusal) {
      ASSERT_FALSE(spread);
      // A refusal must be the Refused form with exactly the expected sentence, not a public error.
      ASSERT_NE(refusal_of(spread.error()), nullptr);
      EXPECT_EQ(*refusal_of(spread.error()), *c.refusal);
      // Both refusals keep the run's facts (records 7) even though they carry no events.
      auto facts = worker::ErrorTraits<Stop>::facts(spread.error());
      ASSERT_TRUE(facts);
      EXPECT_EQ(facts->records, 7u);
      continue;
    }
    ASSERT_TRUE(spread);
    ASSERT_EQ(spread->value.size(), c.rows.size());
    int next = 0;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      if (!c.rows[i]) {
        EXPECT_FALSE(spread->value[i]) << i;
      } else {
        ASSERT_TRUE(spread->value[i]) << i;
        EXPECT_EQ(*spread->value[i], next++) << "the k-th answer goes to the k-th present row";
      }
    }
    EXPECT_EQ(spread->facts.records, 7u);
    // `aligned` hands the details on untouched: the single event made by `event(0)` is neither
    // dropped nor renumbered here.
    EXPECT_EQ(spread->details.size(), 1u);
  }
}

// Rows {null, "b", "", null, "e"} give positions {1, 2, 4}: the empty text at 2 counts as present,
// and the pointer check shows each text points into its row rather than into a copy.
TEST(Present, PositionsAndTextsOfThePresentRows) {
  const std::vector<std::optional<std::string_view>> rows = {std::nullopt, "b", "", std::nullopt, "e"};
  const Present p = Present::of(rows);
  EXPECT_EQ(p.positions, (std::vector<std::uint64_t>{1, 2, 4}));
  ASSERT_EQ(p.texts.size(), 3u);
  EXPECT_EQ(p.texts[0].data(), rows[1]->data()) << "texts are borrowed, not copied";
  EXPECT_EQ(p.texts[1], "");
}

// With positions {1, 3}, present row 0 becomes input row 1 and present row 1 becomes input row 3.
// Going by the cases, the forms are 0 a public error alone, 1 an accounted failure, 2 a refusal
// and 3 lost events. An event at present row 2 has no position, so it cannot be numbered and the
// value turns into a refusal.
TEST(Settled, OutcomesSpeakOfInputRows) {
  const std::vector<std::uint64_t> positions = {1, 3};
  const Error with_facts = Error::with_facts(Error::of(public_::error::Kind::Backend, "no"), facts_of(2));
  struct Case {
    const char* name;
    std::function<Outcome<int>()> outcome;
    std::vector<std::uint64_t> pushed;  // events in the run's list, by present row
    bool lost;
    // What comes out: the form's index in Stop's variant, or -1 for a value.
    int form;
    std::vector<std::uint64_t> events;  // of the value or the accounted failure
  };
  const Case cases[] = {
      {"a value takes the list's events", [] { return Outcome<int>(result::Completed<int>{facts_of(1), 5, {}}); },
       {0, 1}, false, -1, {1, 3}},
      {"a value with events of its own keeps them",
       [] { return Outcome<int>(result::Completed<int>{facts_of(1), 5, event(1)}); }, {0}, false, -1, {3}},
      {"a value whose events cannot be numbered",
       [] { return Outcome<int>(result::Completed<int>{facts_of(1), 5, {}}); }, {2}, false, 2, {}},
      {"a value with a lost event", [] { return Outcome<int>(result::Completed<int>{facts_of(1), 5, {}}); },
       {0}, true, 3, {}},
      {"an error with facts is accounted", [&] { return Outcome<int>(std::unexpected(Stop{Stop::Public{with_facts}})); },
       {1}, false, 1, {3}},
      {"an error with facts and a lost event", [&] { return Outcome<int>(std::unexpected(Stop{Stop::Public{with_facts}})); },
       {1}, true, 3, {}},
      {"an error without facts passes alone",
       [] { return Outcome<int>(std::unexpected(Stop{Stop::Public{Error::cancelled()}})); }, {1}, false, 0, {}},
      {"an accounted failure is numbered in place",
       [] {
         // Its own event at present row 0 is renumbered to input row 1 inside the failure, with
         // nothing in the list.
         return Outcome<int>(std::unexpected(
             Stop{Stop::Accounted{stop::AccountedFailure{facts_of(1), Error::cancelled(), event(0)}}}));
       },
       {}, false, 1, {1}},
      {"a refusal passes", [] { return Outcome<int>(std::unexpected(Stop::from("x"))); }, {1}, true, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case, so events pushed by one case never reach the next.
    const result::Observations list = result::Observations::make();
    const auto q = test_events::plain_question();
    for (std::uint64_t i : c.pushed) list.push(test_events::observation_of(q, {.index = i, .member = "m"}));
    // Marks the list as having lost an event, so `take` yields nothing and a value or an error
    // with facts ends as lost events; a refusal or an error without facts passes as it came.
    if (c.lost) list.lose();
    auto out = settled<int>(c.outcome(), list, positions);
    if (c.form < 0) {
      ASSERT_TRUE(out);
      EXPECT_EQ(test_events::indexes(out->details), c.events);
      continue;
    }
    ASSERT_FALSE(out);
    // Compares the failure's position in Stop's variant with the case's expected form.
    EXPECT_EQ(static_cast<int>(out.error().alternative.index()), c.form);
    if (const auto* a = std::get_if<Stop::Accounted>(&out.error().alternative)) {
      EXPECT_EQ(test_events::indexes(a->failure.details), c.events);
    }
  }
}

}  // namespace
}  // namespace velquorin::py::frame::nullable
