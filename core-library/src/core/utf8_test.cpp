/*
 * Checks that is_valid and lossy follow the maximal-subpart rule on cases named by kind, and that
 * the eight-byte ASCII scan in is_valid catches a fault at every offset of a 20-byte text.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velquorin::core::utf8 {
namespace {

TEST(Utf8, WellFormednessAndReplacement) {
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Replacement counts follow sequence_at's spans. In "overlong two-byte" the first byte is not a
  // lead byte, so each of the two bytes is its own subpart and gets its own replacement.
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"overlong two-byte", "\xC0\xAF", false, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"cut at the end", "a\xE2\x82", false, "a" + r},
      {"cut before ascii", "\xF0\x9F\x98" "a", false, r + "a"},
      {"stray continuation", "\x80" "b", false, r + "b"},
      {"largest", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    EXPECT_EQ(lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, FindsAFaultAtEveryPlaceOfALongAsciiText) {
  // ASCII is checked eight bytes at a time: a fault is found wherever it
  // sits relative to those words, also after a character that ends one.
  for (std::size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    std::string text(20, 'a');
    EXPECT_TRUE(is_valid(text));
    text[at] = '\x80';
    EXPECT_FALSE(is_valid(text));
    // The two-byte replacement makes the text 21 bytes and moves the word boundaries after it.
    text.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(is_valid(text));
    // A lead byte alone at the very end must still be refused.
    text.back() = '\xC3';
    EXPECT_FALSE(is_valid(text));
  }
}

}  // namespace
}  // namespace velquorin::core::utf8
