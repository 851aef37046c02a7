/*
 * Tests that every failure cause reaches JSON as its lower-case string, not a number. It checks
 * the cause alone, the failure object and the failed value through the compact writers, and the
 * to_json tree form both as written text and as a parsed value. It also checks that AnswerOutcome
 * holds either an answer or a cause, and that failed_value wraps the cause.
 */
#include "core/reply.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/render.h"

namespace velquorin::core::reply {
namespace {

struct CauseCase {
  BackendFailureCause cause;
  std::string_view text;
};
// The table drives the loop below, so a cause left out of it goes untested.
constexpr CauseCase kCauses[] = {
    {BackendFailureCause::MissingAnswer, "missing_answer"},
    {BackendFailureCause::WrongKind, "wrong_kind"},
    {BackendFailureCause::MissingProbability, "missing_probability"},
    {BackendFailureCause::InvalidProbability, "invalid_probability"},
    {BackendFailureCause::InvalidDistribution, "invalid_distribution"},
    {BackendFailureCause::UnexpectedProbability, "unexpected_probability"},
};

// Every cause is its lower-case string, never a number, in the cause alone,
// in the failure and in the failed value; the tree form writes the same text.
TEST(Reply, EveryCauseIsWrittenAsItsString) {
  for (const CauseCase& c : kCauses) {
    SCOPED_TRACE(c.text);
    // The quoted cause, such as "wrong_kind" in double quotes, is the expected line for the cause
    // alone and is then nested into each larger expected string.
    const std::string quoted = std::string("\"").append(c.text).append("\"");
    EXPECT_EQ(render::json_line(c.cause), quoted);
    const BackendFailure failure{c.cause};
    const std::string failure_text = "{\"kind\":\"backend\",\"cause\":" + quoted + "}";
    EXPECT_EQ(render::json_line(failure), failure_text);
    const FailedValue failed{failure};
    const std::string failed_text = "{\"failed\":" + failure_text + "}";
    EXPECT_EQ(render::json_line(failed), failed_text);
    EXPECT_EQ(render::json_line(to_json(failed)), failed_text);
    // The tree form must equal the parse of the expected text, so the two forms agree as values as
    // well as bytes.
    EXPECT_EQ(to_json(failed), *json::Json::parse(failed_text));
  }
}

TEST(Reply, OutcomeHoldsAnAnswerOrACause) {
  const AnswerOutcome answered(answer::Answer::yes_no(0.25));
  ASSERT_TRUE(answered.answered());
  EXPECT_EQ(*answered.answer(), answer::Answer::yes_no(0.25));

  const AnswerOutcome failed(BackendFailureCause::MissingProbability);
  EXPECT_FALSE(failed.answered());
  // A failed outcome gives a null answer pointer rather than throwing, and its failed_value writes
  // the cause in the full failed-value form.
  EXPECT_EQ(failed.answer(), nullptr);
  EXPECT_EQ(render::json_line(failed.failed_value()),
            R"({"failed":{"kind":"backend","cause":"missing_probability"}})");
}

}  // namespace
}  // namespace velquorin::core::reply
