/*
 * Tests for the observation layer of results. They check how `share` splits a reply's totals
 * across the questions it answered, how `ObservedQuestion::from_reply` fills one question's fields
 * from its outcome and that share, and how `serialize` writes a record event as JSON with its
 * members in name order. They also check how `bare` renders each kind of judgment, and how
 * `StageObserver` with `RowContext` numbers the questions of each stage. Helpers build a decide
 * question, a one-outcome reply from model "m-1", and a choice answer whose distribution must sum
 * to 1 within 0.01.
 */
#include "public/results/observation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/json.h"
#include "core/render.h"
#include "public/options.h"

namespace velquorin::public_::results::observation {
namespace {

using core::answer::Answer;
using core::json::Json;

// The same question is both asked and digested again below, so the expected `question_sha256`
// follows whatever digest the code computes.
core::question::Question decide() {
  return core::question::Question(
      core::question::Decide{core::text::QuestionText::make("red?").value(), {}, {}});
}

// The usage is optional so a test can check that an absent usage stays absent in the observation.
core::reply::Reply reply_of(core::reply::AnswerOutcome outcome, std::optional<core::result::Usage> usage) {
  return core::reply::Reply{{std::move(outcome)}, "m-1", usage};
}

// Both results are dereferenced unchecked, so the entries must form a valid distribution within
// the 0.01 tolerance.
Answer choice(std::vector<core::answer::Entry> entries, std::optional<double> confidence) {
  return *Answer::new_choice(*core::answer::Distribution::with_tolerance(std::move(entries), 0.01),
                             confidence);
}

// Each part gets `total / parts`, and the remainder goes one unit at a time to the first parts: 5
// over 3 is 1 each plus a remainder of 2, so 2, 2, 1. With zero parts the whole total is expected
// at position 0.
TEST(Observation, SharesAddUpWithTheRemainderFirst) {
  struct Case {
    std::uint64_t total, parts;
    std::vector<std::uint64_t> shares;
  };
  const Case cases[] = {
      {5, 3, {2, 2, 1}}, {6, 3, {2, 2, 2}}, {1, 3, {1, 0, 0}}, {0, 2, {0, 0}}, {7, 0, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.parts));
    // The loop runs over the expected shares, so the zero-parts case checks only position 0.
    for (std::size_t p = 0; p < c.shares.size(); ++p) EXPECT_EQ(share(c.total, c.parts, p), c.shares[p]);
  }
}

// The last two arguments are the reply's question count and this question's position. With 3
// questions and position 1, requests 5 split to 2, 2, 1, giving 2; input 10 gives 4, 3, 3, so 3;
// output 5 gives 2.
TEST(Observation, FromReplyTakesItsShareOfTheReply) {
  const core::reply::Reply reply = reply_of(Answer::yes_no(0.25), core::result::Usage{10, 5});
  auto second = ObservedQuestion::from_reply(decide(), std::nullopt, "small",
                                             "https://x.test/vantoline", reply.outcomes[0], reply,
                                             std::string(64, 'b'), 5, false, 3, 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->requests_sent, 2u);
  EXPECT_EQ(second->usage, (Usage{3, 2}));
  // A yes/no probability of 0.25 becomes `Decision{1}`, which `bare` writes as false.
  EXPECT_EQ(second->answer, Judgment{Judgment::Decision{1}});
  EXPECT_EQ(second->probabilities, Probabilities{0.25});
  EXPECT_FALSE(second->confidence.has_value());
  EXPECT_EQ(second->requests, std::vector<std::string>{std::string(64, 'b')});
  EXPECT_EQ(second->question_sha256,
            core::digest::question_sha256_with_profile(decide(), std::nullopt, "small").value());

  const core::reply::Reply bare_reply = reply_of(Answer::yes_no(0.25), std::nullopt);
  // With zero parts and position 0, `share` gives the whole total, so all 5 requests stay with
  // this question.
  auto without = ObservedQuestion::from_reply(decide(), std::nullopt, std::nullopt, "u",
                                              bare_reply.outcomes[0], bare_reply, "r", 5, true, 0, 0);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->requests_sent, 5u);
  EXPECT_FALSE(without->usage.has_value());
  EXPECT_TRUE(without->cached);
}

// Members come out alphabetically. A failed outcome writes `failed` and counts one failed
// question, with no `answer` or `probabilities`. A choice writes its most probable option, its
// confidence and its entries as pairs.
TEST(Observation, WritesItsMembersInNameOrder) {
  struct Case {
    std::string_view name;
    core::reply::AnswerOutcome outcome;
    std::optional<std::string> member, stage;
    std::string json;
  };
  const Case cases[] = {
      {"yes/no", Answer::yes_no(0.75), std::nullopt, std::nullopt,
       R"({"answer":true,"cached":false,"failed_questions":0,"index":4,"model":"m-1","position":2,"probabilities":0.75,"question_sha256":"d","requests":["r"],"requests_sent":1,"url":"u","usage":{"input_tokens":10,"output_tokens":5}})"},
      {"choice of a member",
       choice({{"a", 0.25}, {"b", 0.75}}, 0.5), "colour", std::nullopt,
       R"({"answer":"b","cached":false,"confidence":0.5,"failed_questions":0,"index":4,"member":"colour","model":"m-1","position":2,"probabilities":[["a",0.25],["b",0.75]],"question_sha256":"d","requests":["r"],"requests_sent":1,"url":"u","usage":{"input_tokens":10,"output_tokens":5}})"},
      {"failed in a stage", core::reply::BackendFailureCause::WrongKind, std::nullopt, "kind",
       R"({"cached":false,"failed":{"kind":"backend","cause":"wrong_kind"},"failed_questions":1,"index":4,"model":"m-1","position":2,"question_sha256":"d","requests":["r"],"requests_sent":1,"stage":"kind","url":"u","usage":{"input_tokens":10,"output_tokens":5}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::reply::Reply reply = reply_of(c.outcome, core::result::Usage{10, 5});
    auto o = ObservedQuestion::from_reply(decide(), std::nullopt, std::nullopt, "u", c.outcome,
                                          reply, "r", 1, false, 1, 0);
    ASSERT_TRUE(o.has_value());
    // The digest is replaced so the expected text does not depend on its value.
    o->question_sha256 = "d";
    // `index` and `position` come from the event, not from the observed question.
    RecordObservation event{.question = &*o, .index = 4, .member = c.member, .stage = c.stage,
                            .position = 2};
    EXPECT_EQ(serialize(event).value(), c.json);
  }
}

TEST(Observation, AValueEventHasNoJsonForm) {
  const Judgment value{Judgment::Decision{0}};
  // A value event carries a judged value instead of a question; `serialize` refuses it with a
  // defect rather than writing it.
  RecordObservation event{.value_event = ValueEvent::Judged, .index = 1, .judged = &value};
  auto written = serialize(event);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "defect: a row event has no JSON form");
}

// `Decision` 0, 1 and 2 are true, false and undecided (null); a choice with no option is also
// null.
TEST(Observation, BareValues) {
  struct Case {
    Judgment judgment;
    std::string json;
  };
  const Case cases[] = {
      {Judgment{Judgment::Decision{0}}, "true"},
      {Judgment{Judgment::Decision{1}}, "false"},
      {Judgment{Judgment::Decision{2}}, "null"},
      {Judgment{Judgment::Choice{"a"}}, R"("a")"},
      {Judgment{Judgment::Choice{std::nullopt}}, "null"},
      {Judgment{Judgment::Tags{{"x", "y"}}}, R"(["x","y"])"},
      {Judgment{Judgment::Score{1.5}}, "1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(core::render::json_line(bare(c.judgment)).value(), c.json);
  }
}

// Builds an answer with the given number of outcomes so a test can go past the one outcome an
// observed question allows.
velquorin::engine::facade::Answered stage_answer(std::size_t outcomes) {
  velquorin::engine::facade::Answered a;
  for (std::size_t i = 0; i < outcomes; ++i) a.reply.outcomes.push_back(Answer::yes_no(0.5));
  a.reply.model = "m-1";
  a.key = std::string(64, 'c');
  a.requests = 1;
  return a;
}

// Each stage keeps its own position counter, so Boundary runs 0, 1, 2 and Kind runs 0, 1, 2
// however the two interleave, while the index stays 0.
TEST(Observation, StagesNumberTheirQuestionsApart) {
  namespace observe = velquorin::engine::facade::observe;
  std::vector<std::string> seen;
  options::CallOptions o;
  // The observer dereferences `stage`, so every event in this test must carry one.
  o.observer = [&](const RecordObservation& e) {
    seen.push_back(*e.stage + " " + std::to_string(e.position) + " " + std::to_string(e.index) +
                   " " + e.question->url);
  };
  options::Stop stop = options::Stop::begin(std::move(o)).value();
  StageObserver observer(stop, "u");
  observe::RowContext rows(&observer);
  const core::question::Question q = decide();
  const auto one = stage_answer(1);
  using S = observe::Stage;
  for (S stage : {S::Boundary, S::Boundary, S::Kind, S::Boundary, S::Kind, S::Kind}) {
    ASSERT_TRUE(rows.observe(stage, q, one).has_value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"boundary 0 0 u", "boundary 1 0 u", "kind 0 0 u",
                                            "boundary 2 0 u", "kind 1 0 u", "kind 2 0 u"}));
  using velquorin::engine::error::Defect;
  const auto two = stage_answer(2);
  // Two outcomes for one observed question are refused as a defect.
  EXPECT_EQ(rows.observe(S::Edge, q, two).error(),
            velquorin::engine::error::Error(Defect{"an observed question has more than one answer"}));

  // Without an observer nothing is checked.
  options::Stop quiet = options::Stop::begin(options::CallOptions{}).value();
  EXPECT_TRUE(observe_question(quiet, "u", observe::Question{S::Edge, 0, q, two}).has_value());

  options::CallOptions faulty;
  // An exception thrown by the observer is caught and reported as the defect "the question
  // observer panicked".
  faulty.observer = [](const RecordObservation&) { throw std::runtime_error("observer"); };
  options::Stop faulting = options::Stop::begin(std::move(faulty)).value();
  EXPECT_EQ(observe_question(faulting, "u", observe::Question{S::Relation, 0, q, one}).error(),
            velquorin::engine::error::Error(Defect{"the question observer panicked"}));
}

}  // namespace
}  // namespace velquorin::public_::results::observation
