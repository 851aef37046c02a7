/*
 * Checks decimal_micro against a table of texts, each with its expected micro-dollar amount or
 * nothing. The table covers the limits at 1000000 dollars and six fractional digits, leading
 * zeros, and texts with signs, spaces, exponents or misplaced dots.
 */
#include "core/price.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velquorin::core::price {
namespace {

TEST(Price, DecimalMicro) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> amount;
  };
  // "0000000000000000000000001" has 25 digits yet is worth one dollar, while
  // "99999999999999999999999" is beyond 64 bits, so the digit count alone decides nothing.
  const Case cases[] = {
      {"2.5", 2500000},
      {"0.000001", 1},
      {"0", 0},
      {"007.10", 7100000},
      {"1000000", 1000000000000},
      {"1000000.000000", 1000000000000},
      {"0000000000000000000000001", 1000000},
      {"999999.999999", 999999999999},
      {"1000000.5", std::nullopt},
      {"1000000.000001", std::nullopt},
      {"1000001", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.1234567", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal_micro(c.text), c.amount);
  }
}

}  // namespace
}  // namespace velquorin::core::price
