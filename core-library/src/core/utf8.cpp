/*
 * Classifies and decodes UTF-8 one sequence at a time. sequence_at finds where each sequence ends
 * and whether it is well formed. decode_at, is_valid and lossy all advance by the length it
 * returns, so all three agree on where an ill-formed part ends.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace velquorin::core::utf8 {

Sequence sequence_at(std::string_view bytes, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  // Bytes outside these lead ranges fall to the else branch as one ill-formed byte. That covers
  // 0xC0, 0xC1, 0xF5 and above, and lone continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  // Stops at the first byte that breaks the pattern or at the end of the text. Only the second
  // byte uses the narrowed low and high bounds. Example: ED A0 80 fails at A0 (above 0x9F), so
  // good stays 1 and the sequence spans one byte.
  std::size_t good = 1;
  while (good < len && i + good < bytes.size()) {
    const unsigned char b = at(i + good);
    const bool ok = good == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!ok) break;
    ++good;
  }
  return {good, good == len};
}

Decoded decode_at(std::string_view bytes, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return {c, 1};
  const Sequence s = sequence_at(bytes, i);
  if (!s.complete) return {U'\uFFFD', s.length};
  // Keeps the lead byte's payload bits by sequence length: 5, 4 or 3 bits. Each continuation byte
  // then adds 6 bits.
  char32_t cp = s.length == 2 ? (c & 0x1Fu) : s.length == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (at(i + k) & 0x3Fu);
  return {cp, s.length};
}

bool is_valid(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Most text is ASCII: eight bytes at a time until a byte with its top
    // bit set (a whole column of text is checked here, row by row).
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy reads the word without an alignment requirement. The mask tests the top bit of
      // every byte, so byte order does not matter.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    // Fewer than eight bytes remain, or a word held a high byte. ASCII is then stepped one byte at
    // a time until the high byte is reached.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence s = sequence_at(bytes, i);
    if (!s.complete) return false;
    i += s.length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence s = sequence_at(bytes, i);
    if (s.complete) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    // length is at least 1 in every case, so the loop always advances, writing one replacement per
    // ill-formed subpart.
    i += s.length;
  }
  return out;
}

}  // namespace velquorin::core::utf8
