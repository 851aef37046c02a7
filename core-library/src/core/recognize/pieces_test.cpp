/*
 * Cuts sample texts and compares their pieces, rendered by shown, against expected strings
 * covering white space, marks, attachers, control characters and mixed scripts. Two further tests
 * check byte and character offsets where multi-byte characters make them differ.
 */
#include "core/recognize/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velquorin::core::recognize::pieces {
namespace {

// The pieces as "text@start_char-end_char", space separated.
std::string shown(std::string_view text) {
  // Character offsets are shown rather than byte offsets, so multi-byte text in the expected
  // strings counts one per code point.
  std::string out;
  for (const Piece& p : pieces(text)) {
    if (!out.empty()) out += ' ';
    out += std::string(text.substr(p.start_byte, p.end_byte - p.start_byte)) + "@" +
           std::to_string(p.start_char) + "-" + std::to_string(p.end_char);
  }
  return out;
}

struct Case {
  std::string_view name, text, pieces;
};

// The cases also fix which characters split pieces: tab, line feed, ideographic space and no-break
// space do, while U+001F and U+001C stay inside a word.
constexpr Case kCases[] = {
    {"empty", "", ""},
    {"white space only", " \t\n\u3000", ""},
    {"words and marks", "Hello, world!", "Hello@0-5 ,@5-6 world@7-12 !@12-13"},
    {"apostrophe", "don't", "don@0-3 '@3-4 t@4-5"},
    {"decimal point", "3.14", "3@0-1 .@1-2 14@2-4"},
    {"currency", "$5", "$@0-1 5@1-2"},
    {"hyphenated", "well-known", "well@0-4 -@4-5 known@5-10"},
    {"abbreviation", "U.S.", "U@0-1 .@1-2 S@2-3 .@3-4"},
    {"tab", "a\tb", "a@0-1 b@2-3"},
    {"line feed", "a\nb", "a@0-1 b@2-3"},
    {"ideographic space", "a\u3000b", "a@0-1 b@2-3"},
    {"U+001F continues a word", "a\x1f" "b", "a\x1f" "b@0-3"},
    {"U+001C opens a word", "\x1c" "a", "\x1c" "a@0-2"},
    {"accent after a mark joins it", "!\u0301x", "!\u0301@0-2 x@2-3"},
    {"accent after a space opens a word", "! \u0301x", "!@0-1 \u0301x@2-4"},
    {"accent at the start opens a word", "\u0301a", "\u0301a@0-2"},
    {"accent inside a word", "e\u0301t\u00e9", "e\u0301t\u00e9@0-4"},
    {"format character after a mark", ".\u200d", ".\u200d@0-2"},
    {"U+2FFC is part of a word", "a\u2ffcb", "a\u2ffcb@0-3"},
    {"mixed scripts", "Zoë 東京、ok", "Zoë@0-3 東京@4-6 、@6-7 ok@7-9"},
    {"no-break space separates", "a\u00a0b", "a@0-1 b@2-3"},
};

TEST(Pieces, CutsTexts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.text), c.pieces);
  }
}

TEST(Pieces, CountsBytesAndCharactersApart) {
  // é takes two bytes but one code point, so the comma starts at byte 2 yet at character 1.
  const std::vector<Piece> p = pieces("\u00e9,");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (Piece{0, 2, 0, 1}));
  EXPECT_EQ(p[1], (Piece{2, 3, 1, 2}));
}

TEST(Pieces, EndsAnOpenWordAtTheTextsEnd) {
  const std::vector<Piece> p = pieces("ab \U0001F600x");
  ASSERT_EQ(p.size(), 3u);
  // U+1F600 is a symbol (So): a piece of its own, four bytes long.
  EXPECT_EQ(p[1], (Piece{3, 7, 3, 4}));
  // x opens a new word after the symbol, and only the end of the text closes it.
  EXPECT_EQ(p[2], (Piece{7, 8, 4, 5}));
}

}  // namespace
}  // namespace velquorin::core::recognize::pieces
