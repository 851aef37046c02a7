/*
 * Tests the ASCII helpers: folding and comparison that touch only A to Z, hexadecimal digit values
 * under either case rule, the overflow-checked unsigned decimal reader, and zero-padded decimal
 * writing up to 2^128 - 1. Each table case is traced by its character, text or name so that a
 * failure identifies itself.
 */
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velquorin::core::ascii {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  // '@', '[', '`' and '{' border the letter ranges and must come through unchanged.
  EXPECT_EQ(lowered("HeLLo-Z@[`{"), "hello-z@[`{");
  // Bytes of UTF-8 text are never folded: "É" stays as it is.
  EXPECT_EQ(lowered("\xC3\x89X"), "\xC3\x89x");
  EXPECT_TRUE(iequals("HTTPS://", "https://"));
  EXPECT_FALSE(iequals("a", "ab"));
  // '@' and '`' sit next to the letters but are not their cases.
  EXPECT_FALSE(iequals("@", "`"));
  EXPECT_TRUE(istarts_with("Content-Length: 5", "content-length:"));
  EXPECT_FALSE(istarts_with("Content", "content-length:"));
}

TEST(Ascii, HexDigitsByCase) {
  struct Case {
    char c;
    int either, lower_only;
  };
  constexpr Case kCases[] = {
      {'0', 0, 0}, {'9', 9, 9},   {'a', 10, 10}, {'f', 15, 15}, {'A', 10, -1},
      {'F', 15, -1}, {'g', -1, -1}, {'G', -1, -1}, {'/', -1, -1}, {':', -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(hex_value(c.c), c.either);
    EXPECT_EQ(hex_value(c.c, HexCase::LowerOnly), c.lower_only);
  }
}

TEST(Ascii, ParsesUnsignedDecimal) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // 2^64 - 1 is the largest accepted value. One more, or twenty nines, overflows. Leading zeros do
  // not count toward the limit. Any sign, space or exponent makes the whole text refused.
  const Case kCases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"000000000000000000000000018446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.value);
  }
}

TEST(Ascii, WritesDecimal) {
  struct Case {
    std::string_view name;
    unsigned __int128 value;
    std::size_t width;
    std::string_view text;
  };
  const unsigned __int128 max128 = ~static_cast<unsigned __int128>(0);
  const Case cases[] = {
      {"zero", 0, 1, "0"},
      {"zero padded", 0, 4, "0000"},
      {"padded month", 3, 2, "03"},
      {"wider than the padding", 12345, 2, "12345"},
      {"no padding asked", 7, 0, "7"},
      {"2^64 - 1", UINT64_MAX, 1, "18446744073709551615"},
      {"2^64", static_cast<unsigned __int128>(UINT64_MAX) + 1, 1, "18446744073709551616"},
      {"2^128 - 1", max128, 1, "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 64 bytes is more than the 39 digits of 2^128 - 1 and the widest padding asked for here.
    char buf[64];
    const std::size_t n = write_decimal(buf, c.value, c.width);
    EXPECT_EQ(std::string_view(buf, n), c.text);
    // decimal takes no width, so it is compared only where padding has no effect; widths 0 and 1
    // both give the bare digits.
    if (c.width <= 1) {
      EXPECT_EQ(decimal(c.value), c.text);
    }
  }
}

TEST(Ascii, ClassifiesDigitsAndLetters) {
  EXPECT_TRUE(all_digits("0123456789"));
  EXPECT_FALSE(all_digits(""));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_TRUE(is_alnum('z') && is_alnum('Z') && is_alnum('5'));
  EXPECT_FALSE(is_alnum('_') || is_alpha('\xC3'));
}

}  // namespace
}  // namespace velquorin::core::ascii
