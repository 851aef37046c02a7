/*
 * Checks that Judgment::make reads yes/no and choice answers through no threshold, a cut and a
 * band, and that it keeps the receipt it was given. Also checks that a failed outcome gives no
 * judgment.
 */
#include "engine/facade/judgment.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velquorin::engine::facade {
namespace {

using core::answer::Answer;
using core::answer::Decision;
using core::answer::OutcomeClass;
using core::answer::Value;
using core::threshold::Threshold;

// A receipt with a fixed model, key, request count and cached flag, so each case can see them pass
// through unchanged.
Answered receipt_of(core::reply::AnswerOutcome outcome) {
  Answered a;
  a.reply.outcomes.push_back(std::move(outcome));
  a.reply.model = "m-1";
  a.key = std::string(64, 'a');
  a.requests = 2;
  a.cached = true;
  return a;
}

Answer choice(std::vector<core::answer::Entry> entries) {
  return *Answer::new_choice(*core::answer::Distribution::with_tolerance(std::move(entries), 0.01),
                             std::nullopt);
}

TEST(Judgment, ReadsTheAnswerThroughTheThreshold) {
  struct Case {
    std::string_view name;
    Answer answer;
    std::optional<Threshold> threshold;
    Value value;
    OutcomeClass outcome_class;
  };
  // With no threshold, 0.5 is Yes. Under a cut at 0.7, 0.6 is No. At 0.3, on a band's lower edge,
  // the answer is Undecided and Open. Two entries tied at 0.4 pick nothing.
  const Case cases[] = {
      {"yes at the default cut", Answer::yes_no(0.5), std::nullopt, Value::decision(Decision::Yes),
       OutcomeClass::Positive},
      {"no below a cut", Answer::yes_no(0.6), *Threshold::cut(0.7), Value::decision(Decision::No),
       OutcomeClass::Negative},
      {"undecided inside a band", Answer::yes_no(0.3), *Threshold::band(0.3, 0.7),
       Value::decision(Decision::Undecided), OutcomeClass::Open},
      {"a tied choice picks nothing", choice({{"a", 0.4}, {"b", 0.4}, {"c", 0.2}}), std::nullopt,
       Value::pick(std::nullopt), OutcomeClass::Open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Judgment::make(receipt_of(c.answer), c.answer, c.threshold);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->answer, c.answer);
    EXPECT_EQ(j->value, c.value);
    EXPECT_EQ(j->outcome_class, c.outcome_class);
    EXPECT_EQ(j->answered.reply.model, "m-1");
    EXPECT_EQ(j->answered.requests, 2u);
    EXPECT_TRUE(j->answered.cached);
  }
}

TEST(Judgment, AFailedOutcomeHasNone) {
  // A missing-probability failure holds no answer, so make returns nothing.
  const core::reply::AnswerOutcome failed(core::reply::BackendFailureCause::MissingProbability);
  EXPECT_FALSE(Judgment::make(receipt_of(failed), failed, std::nullopt).has_value());
}

}  // namespace
}  // namespace velquorin::engine::facade
