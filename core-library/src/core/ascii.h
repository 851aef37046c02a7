// ASCII character rules shared by every reader of names, addresses, numbers
// and headers: digits, letters, case folding, hexadecimal digits and an
// overflow-checked decimal reading. Only ASCII is ever folded or classified
// here; every byte from 0x80 up is "other", so UTF-8 text passes through
// unchanged. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquorin::core::ascii {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alpha(char c) noexcept { return is_lower(c) || is_upper(c); }
constexpr bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }

// A to Z become a to z; every other byte is kept.
constexpr char to_lower(char c) noexcept {
  return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A to Z lowered.
std::string lowered(std::string_view s);

// Equal once A to Z are lowered on both sides.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

constexpr bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// One or more characters, every one a decimal digit.
constexpr bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Which letters a hexadecimal digit may be written with. Digests and keys
// are written in lower case and some readers refuse any other spelling;
// percent-escapes in addresses take either case.
enum class HexCase : std::uint8_t { Either, LowerOnly };

// The value (0 to 15) of one hexadecimal digit, or -1 for any other byte.
constexpr int hex_value(char c, HexCase accept = HexCase::Either) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accept == HexCase::Either && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `s` read as an unsigned decimal number: one or more digits,
// leading zeros allowed, no sign or white space. Nothing for any other text
// and for a value past 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept;

// The most digits write_decimal writes for a value without padding
// (2^128 - 1 has 39).
inline constexpr std::size_t kMaxDecimalDigits = 39;

// Writes `value` in decimal at `out`, left-padded with zeros to at least
// `min_width` digits, and gives the number of bytes written: the digits of
// `value` or `min_width`, whichever is more, is the room `out` needs
// (kMaxDecimalDigits is always enough without padding). Never allocates.
std::size_t write_decimal(char* out, unsigned __int128 value, std::size_t min_width = 1) noexcept;

// `value` in decimal, without padding.
std::string decimal(unsigned __int128 value);

}  // namespace velquorin::core::ascii
