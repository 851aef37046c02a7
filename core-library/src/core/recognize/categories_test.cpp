/*
 * Pins the generated tables by their range counts and their first and last ranges, then checks
 * each sample code point's mark and attacher answers. The samples include range ends, a gap
 * between ranges, a spacing mark, a control character and a code point assigned after Unicode
 * 15.0.
 */
#include "core/recognize/categories.h"

#include <gtest/gtest.h>

namespace velquorin::core::recognize::categories {
namespace {

TEST(Categories, TablesHaveTheUnicode15Shape) {
  const auto marks = mark_ranges();
  // Exact counts, so any change to the generated tables fails here first.
  ASSERT_EQ(marks.size(), 338u);
  EXPECT_EQ(marks[0], (Range{0x21, 0x2F}));
  EXPECT_EQ(marks[4], (Range{0xA1, 0xA9}));
  EXPECT_EQ(marks[336], (Range{0x1FB00, 0x1FB92}));
  EXPECT_EQ(marks[337], (Range{0x1FB94, 0x1FBCA}));
  const auto attachers = attacher_ranges();
  ASSERT_EQ(attachers.size(), 357u);
  EXPECT_EQ(attachers[0], (Range{0xAD, 0xAD}));
  EXPECT_EQ(attachers[1], (Range{0x300, 0x36F}));
  EXPECT_EQ(attachers[356], (Range{0xE0100, 0xE01EF}));
}

struct Case {
  const char* name;
  char32_t c;
  bool mark;
  bool attacher;
};

// Each case gives the expected is_mark and is_attacher answers; no code point here is both.
constexpr Case kCases[] = {
    {"exclamation mark (Po)", U'!', true, false},
    {"full stop", U'.', true, false},
    {"low line (Pc)", U'_', true, false},
    {"dollar (Sc)", U'$', true, false},
    {"plus (Sm)", U'+', true, false},
    {"circumflex (Sk)", U'^', true, false},
    {"copyright (So)", U'\u00A9', true, false},
    {"left guillemet (Pi)", U'\u00AB', true, false},
    {"em dash (Pd)", U'\u2014', true, false},
    {"last mark of the first range", U'/', true, false},
    {"digit", U'0', false, false},
    {"letter", U'a', false, false},
    {"e acute", U'\u00E9', false, false},
    {"soft hyphen (Cf)", U'\u00AD', false, true},
    {"combining acute (Mn)", U'\u0301', false, true},
    {"enclosing circle (Me)", U'\u20DD', false, true},
    {"zero width joiner (Cf)", U'\u200D', false, true},
    {"devanagari visarga (Mc) is no attacher", U'\u0903', false, false},
    {"information separator U+001F (Cc)", U'\u001F', false, false},
    {"space", U' ', false, false},
    {"U+2FFC, assigned in 15.1", U'\u2FFC', false, false},
    {"last mark range end", U'\U0001FBCA', true, false},
    {"gap inside the last mark ranges", U'\U0001FB93', false, false},
    {"variation selector 256", U'\U000E01EF', false, true},
    {"past the last attacher", U'\U000E01F0', false, false},
    {"unassigned plane", U'\U0003FFFD', false, false},
};

TEST(Categories, ClassifiesCodePoints) {
  for (const Case& c : kCases) {
    // SCOPED_TRACE puts the case name into any failure message from the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_mark(c.c), c.mark);
    EXPECT_EQ(is_attacher(c.c), c.attacher);
  }
}

}  // namespace
}  // namespace velquorin::core::recognize::categories
