#include "core/batch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/render.h"

namespace velquorin::core::batch {
namespace {

TEST(Batch, SettingAcceptsMaxAndWholeNumbersFromOne) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> written;  // nothing: refused
  };
  const Case cases[] = {
      {R"("max")", R"("max")"},
      {"1", "1"},
      {"12", "12"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("Max")", std::nullopt},
      {R"(" max")", std::nullopt},
      {R"("MAX")", std::nullopt},
      {R"("8")", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"12.0", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"n":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::Json::parse(c.json);
    ASSERT_TRUE(value);
    auto setting = Setting::of_json(*value);
    ASSERT_EQ(setting.has_value(), c.written.has_value());
    if (setting) {
      EXPECT_EQ(*render::json_line(*setting), *c.written);
    }
  }
}

TEST(Batch, ErrorTexts) {
  using engine::error::ProfileLimitKind;
  EXPECT_EQ((BatchError{BatchErrorKind::ProfileLimit, "p", 10, 11}).message(),
            "a request passes a profile limit");
  EXPECT_EQ(BatchError{BatchErrorKind::JsonBesideContext}.message(),
            "a question written as JSON cannot quote a record beside a context");
  EXPECT_EQ((BatchError{BatchErrorKind::ContextOverLimit, "", 4096, 5000,
                        ProfileLimitKind::RequestBytes})
                .message(),
            "the context's request passes its limit of 4096 request bytes: 5000");
  EXPECT_EQ(BatchError{BatchErrorKind::QuotingFailed}.message(), "a question could not be quoted");
}

}  // namespace
}  // namespace velquorin::core::batch
