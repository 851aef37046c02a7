// UTF-8 well-formedness, as the Unicode standard defines it: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquorin::core::utf8 {

// The sequence that starts at bytes[i]: how many bytes it spans, and whether
// they make one well-formed character. An ill-formed sequence spans its
// maximal well-formed prefix (at least one byte), as U+FFFD replacement
// counts it.
struct Sequence {
  std::size_t length;
  bool complete;
};
Sequence sequence_at(std::string_view bytes, std::size_t i) noexcept;

// The character that starts at bytes[i] (i below bytes.size()) and how many
// bytes it spans; an ill-formed sequence reads as U+FFFD over its maximal
// well-formed prefix, as sequence_at counts it.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
Decoded decode_at(std::string_view bytes, std::size_t i) noexcept;

// True when every byte of `bytes` belongs to a well-formed character.
bool is_valid(std::string_view bytes) noexcept;

// `bytes` with U+FFFD in place of each maximal ill-formed subpart.
std::string lossy(std::string_view bytes);

}  // namespace velquorin::core::utf8
