// Cutting a text into pieces: the units in which recognition asks its
// questions and reports its offsets. Pieces are split at white space and at
// every punctuation or symbol character, which is a piece of its own; the
// questions tell the backend this same rule in words, so it must not drift.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velquorin::core::recognize::pieces {

// One piece: byte offsets into the UTF-8 text and offsets counted in code
// points from the start of the text, both end exclusive. A piece holds no
// white space.
struct Piece {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t start_char = 0;
  std::uint64_t end_char = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// The pieces of `text` in text order, never overlapping: a run of letters,
// digits and attachers between white space and marks is one piece; each
// mark is one piece; an attacher right after a piece (nothing between them)
// extends that piece; an attacher after white space or at the start opens a
// word. Never fails; an ill-formed byte counts as one character (U+FFFD).
std::vector<Piece> pieces(std::string_view text);

}  // namespace velquorin::core::recognize::pieces
