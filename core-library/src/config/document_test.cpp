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

// The strict reader's rules on literals and escapes hold here too.
TEST(ConfigDocument, ReadsLiteralsAndEscapesAsTheStrictReader) {
  // Appended: GCC 12 at -O3 reports a false -Wrestrict overlap otherwise.
  std::string ones = "1";
  ones.append(400, '0');
  auto d = read("{\"a\":[0e309,-0e400," + ones + "e-400],\"a\":1e0}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value, *core::json::Json::parse(R"({"a":1.0})"));
  d = read("[0e309,-0e400," + ones + "e-400]");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value, *core::json::Json::parse("[0.0,-0.0,1.0]"));
  for (std::string bad : {std::string(R"("\udc00")"), std::string(R"({"\udc00":1})"),
                          std::string(R"(["\ud800"])"), "[" + ones + "]", std::string("[0e309,1e400]"),
                          "[" + ones + ".]"}) {
    EXPECT_EQ(read(bad), std::nullopt) << bad.substr(0, 12);
  }
}

}  // namespace
}  // namespace velquorin::config::document
