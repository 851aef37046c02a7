/*
 * Tests the token-share rule, including that shares always add back to the total, even at the
 * largest uint64 total. Also tests the JSON form of each annotated value kind and of a failure.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/render.h"

namespace velquorin::core::result {
namespace {

TEST(Result, ShareGivesTheRemainderToTheFirstAnswers) {
  struct Case {
    std::uint64_t total, count;
    std::vector<std::uint64_t> shares;
  };
  // Example {2, 4}: 2 / 4 = 0 with remainder 2, so indexes 0 and 1 get one each and the last two
  // get nothing. For UINT64_MAX over 2, the odd remainder goes to index 0.
  const Case cases[] = {
      {7, 3, {3, 2, 2}},
      {6, 3, {2, 2, 2}},
      {2, 4, {1, 1, 0, 0}},
      {0, 2, {0, 0}},
      {UINT64_MAX, 2, {UINT64_MAX / 2 + 1, UINT64_MAX / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(share(c.total, c.count, i), c.shares[i]);
      sum += share(c.total, c.count, i);
    }
    // Comparing the sum with the total checks that no token is lost or counted twice. In the
    // UINT64_MAX case the two shares add back exactly to the maximum without wrapping.
    EXPECT_EQ(sum, c.total);
  }
  // No answers counts as one answer.
  EXPECT_EQ(share(5, 0, 0), 5u);
}

}  // namespace
}  // namespace velquorin::core::result

namespace velquorin::core::result {
namespace {

TEST(AnnotatedValue, WritesEachKindAndTheFailure) {
  using answer::Decision;
  using answer::Value;
  struct Case {
    std::string_view name;
    AnnotatedValue value;
    std::string_view json;
  };
  // Undecided and no pick both write null, so the written text alone does not tell them apart from
  // each other.
  const Case cases[] = {
      {"yes", AnnotatedValue::of(Value::decision(Decision::Yes)), "true"},
      {"no", AnnotatedValue::of(Value::decision(Decision::No)), "false"},
      {"undecided", AnnotatedValue::of(Value::decision(Decision::Undecided)), "null"},
      {"pick", AnnotatedValue::of(Value::pick("red")), R"("red")"},
      {"no pick", AnnotatedValue::of(Value::pick(std::nullopt)), "null"},
      {"tags", AnnotatedValue::of(Value::tags({"a", "b"})), R"(["a","b"])"},
      {"score", AnnotatedValue::of(Value::score(1.5)), "1.5"},
      {"failed", AnnotatedValue::failure(reply::BackendFailureCause::MissingProbability),
       R"({"failed":{"kind":"backend","cause":"missing_probability"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = render::json_line(c.value);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.json);
    // is_failed and a null value() must agree for every case, failed or not.
    EXPECT_EQ(c.value.is_failed(), c.value.value() == nullptr);
  }
}

}  // namespace
}  // namespace velquorin::core::result
