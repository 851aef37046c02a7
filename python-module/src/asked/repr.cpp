// Pieces of the result classes' representations; asked/repr.h gives the
// contract.
#include "asked/repr.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <utility>

namespace velquorin::py::asked::repr {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};
#include "asked/escaped_ranges.inc"

bool escaped(char32_t c) noexcept {
  const auto* end = std::end(kEscapedRanges);
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), end, c,
                                    [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kEscapedRanges) && c <= std::prev(it)->last;
}

// The code point at text[i] of well-formed UTF-8 (the names come from
// Python text) and its length in bytes; a cut-off sequence reads as U+FFFD
// over one byte rather than past the end.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > text.size()) return {U'\uFFFD', 1};
  if (lead < 0xE0) return {((lead & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
  if (lead < 0xF0) return {((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu), 3};
  return {((lead & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
              (byte(3) & 0x3Fu),
          4};
}

}  // namespace

std::string number(double value) {
  // Plain notation of a double needs at most 309 digits before the point
  // and 767 after it.
  std::array<char, 1100> buffer;
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::fixed);
  return std::string(buffer.data(), written.ptr);
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, length] = decode(name, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (escaped(c)) {
          std::array<char, 8> hex;
          const auto written = std::to_chars(hex.data(), hex.data() + hex.size(),
                                             static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(hex.data(), written.ptr);
          out += '}';
        } else {
          out.append(name.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string withheld(std::string_view text) {
  // Appended: GCC 12 at -O3 reports a false -Wrestrict overlap in the
  // prepending insert of "<" + std::to_string(...).
  std::string out = "<";
  out += std::to_string(text.size());
  out += " bytes withheld>";
  return out;
}

}  // namespace velquorin::py::asked::repr
