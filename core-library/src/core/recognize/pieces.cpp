// One pass over the text, character by character.
#include "core/recognize/pieces.h"

#include <optional>

#include "core/recognize/categories.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velquorin::core::recognize::pieces {

std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> out;
  struct Start {
    std::uint64_t byte;
    std::uint64_t character;
  };
  // The start of the word being read; empty between words.
  std::optional<Start> word;
  std::uint64_t character = 0;
  // Emits the open word, if any, ending at the given offsets, and clears it.
  const auto close = [&](std::uint64_t end_byte, std::uint64_t end_char) {
    if (word) out.push_back({word->byte, end_byte, word->character, end_char});
    word.reset();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = utf8::decode_at(text, i);
    const std::uint64_t next = i + length;
    if (text::is_white_space(c)) {
      close(i, character);
    } else if (categories::is_mark(c)) {
      close(i, character);
      // The mark ends any open word first, then stands alone as a one-character piece.
      out.push_back({i, next, character, character + 1});
    } else if (word) {
      // The character continues the open word.
    } else if (!out.empty() && categories::is_attacher(c) && out.back().end_byte == i) {
      out.back().end_byte = next;
      out.back().end_char = character + 1;
    } else {
      word = Start{i, character};
    }
    i = next;
    // Character offsets count one per decoded code point, whatever its byte length.
    ++character;
  }
  close(text.size(), character);
  return out;
}

}  // namespace velquorin::core::recognize::pieces
