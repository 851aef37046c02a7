#include "config/document.h"

#include <gtest/gtest.h>

#include <string>

namespace velquorin::config::document {
namespace {

// Repeated names keep their first place and last value at every depth; only
// a repeat in the outermost object is flagged.
TEST(ConfigDocument, RepeatedNamesAndTrailingText) {
  auto d = read(R"({"a":1,"b":{"x":1,"x":[2]},"a":{"c":3}} tail)");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value, *core::json::Json::parse(R"({"a":{"c":3},"b":{"x":[2]}})"));
  EXPECT_TRUE(d->repeated_top_level);
  EXPECT_TRUE(d->text_after);

  d = read(" [{\"k\":1,\"k\":2}]\n\t");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value, *core::json::Json::parse(R"([{"k":2}])"));
  EXPECT_FALSE(d->repeated_top_level);
  EXPECT_FALSE(d->text_after);

  // Numbers are classified as the strict reader classifies them.
  d = read("[18446744073709551615,18446744073709551616,-0,-1,1.0]");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value,
            *core::json::Json::parse("[18446744073709551615,18446744073709551616,-0,-1,1.0]"));

  for (std::string bad : {std::string(""), std::string("{"), std::string("[1e400]"),
                          std::string(128, '[') + std::string(128, ']'), std::string("\"\xFF\"")}) {
    EXPECT_EQ(read(bad), std::nullopt) << bad.substr(0, 10);
  }
  EXPECT_TRUE(read(std::string(127, '[') + std::string(127, ']')).has_value());
}

}  // namespace
}  // namespace velquorin::config::document
