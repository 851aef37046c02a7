/*
 * Checks how a bulk call picks its batch size and what error a failed batch question gives.
 * selected_batch looks first at the call's setting, then the engine's, then the question file's
 * own. Max and "nothing set" both come out as 0. A question value of zero, a fraction, other text
 * or null is a usage error with kBatchRule, unless the call or engine decides first.
 */
#include "public/bulk.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velquorin::public_ {
namespace {

constexpr std::string_view kBatchRule =
    "`batch` in the question file takes max or a whole number of at least 1";

struct BatchCase {
  std::string_view name, file;
  std::optional<core::batch::Setting> call, engine;
  // The expected batch size; 0 stands for max or for nothing set, and it is ignored when message
  // is set.
  std::uint64_t batch;
  // Empty means selected_batch succeeds.
  std::string_view message;
};

TEST(SelectedBatch, CallThenEngineThenQuestion) {
  const auto eight = core::batch::Setting::of_count(8);
  const auto two = core::batch::Setting::of_count(2);
  const auto max = core::batch::Setting::max();
  const BatchCase cases[] = {
      {"call max over engine 8", R"({"decide":"red?","batch":3})", max, eight, 0, ""},
      {"engine max over question", R"({"decide":"red?","batch":3})", std::nullopt, max, 0, ""},
      {"engine over question", R"({"decide":"red?","batch":3})", std::nullopt, two, 2, ""},
      {"question's own count", R"({"decide":"red?","batch":3})", std::nullopt, std::nullopt, 3, ""},
      {"question's max", R"({"decide":"red?","batch":"max"})", std::nullopt, std::nullopt, 0, ""},
      {"nothing set", R"({"decide":"red?"})", std::nullopt, std::nullopt, 0, ""},
      {"question's zero", R"({"decide":"red?","batch":0})", std::nullopt, std::nullopt, 0,
       kBatchRule},
      {"question's fraction", R"({"decide":"red?","batch":2.5})", std::nullopt, std::nullopt, 0,
       kBatchRule},
      {"question's other text", R"({"decide":"red?","batch":"all"})", std::nullopt, std::nullopt, 0,
       kBatchRule},
      {"question's null", R"({"decide":"red?","batch":null})", std::nullopt, std::nullopt, 0,
       kBatchRule},
      {"a bad question setting loses to the call", R"({"decide":"red?","batch":0})", two,
       std::nullopt, 2, ""},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = question::Question::from_json(c.file);
    ASSERT_TRUE(q) << q.error().message();
    options::CallOptions o;
    o.batch = c.call;
    auto got = bulk::selected_batch(*q, o, c.engine);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.batch);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), error::Kind::Usage);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(InvalidAnswer, IsTheBatchFailure) {
  // Checks the error's kind, message, retryable flag and facts, the same message the all-failed
  // annotation test expects.
  const error::Error e = bulk::invalid_answer();
  EXPECT_EQ(e.kind(), error::Kind::Backend);
  EXPECT_EQ(e.message(), "a backend question failed in a batch");
  EXPECT_FALSE(e.retryable());
  EXPECT_EQ(e.facts(), nullptr);
}

}  // namespace
}  // namespace velquorin::public_
