/*
 * Tests Plan::make. An empty question list is refused with its fixed message, and a non-empty list
 * keeps its questions in order along with the model, the evidence and text_mode.
 */
#include "core/plan.h"

#include <gtest/gtest.h>

namespace velquorin::core::plan {
namespace {

TEST(Plan, NeedsAtLeastOneQuestion) {
  const text::Evidence evidence = *text::Evidence::make("a record");
  const text::ModelName model = *text::ModelName::make("m-1");
  const auto none = Plan::make(evidence, model, false, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), PlanError(PlanError::Kind::NoQuestions));
  EXPECT_EQ(none.error().message(), "a plan holds no question");

  const question::Question q =
      question::Decide{*text::QuestionText::make("Q?"), std::nullopt, std::nullopt};
  const question::Question r =
      question::Tag{*text::QuestionText::make("T?"), *question::Labels::tag_labels({{"x", {}}})};
  const auto p = Plan::make(evidence, model, true, {q, r});
  ASSERT_TRUE(p.has_value());
  // Both the decide and the tag question are kept, in the order given.
  EXPECT_EQ(p->questions(), (std::vector<question::Question>{q, r}));
  EXPECT_EQ(p->model().text(), "m-1");
  EXPECT_EQ(p->evidence(), evidence);
  EXPECT_TRUE(p->text_mode());
}

}  // namespace
}  // namespace velquorin::core::plan
