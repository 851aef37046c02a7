// ASCII case folding, decimal reading and writing.
#include "core/ascii.h"

namespace velquorin::core::ascii {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Before each step the value times ten plus the digit must not pass 2^64 - 1. Floor division makes
// v > (max - d) / 10 refuse exactly the steps that would wrap. For example, v =
// 1844674407370955161 with d = 6 gives a bound of 1844674407370955160 and is refused, while d = 5
// is accepted.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
  if (!all_digits(s)) return std::nullopt;
  constexpr std::uint64_t kMax = UINT64_MAX;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Digits are gathered least significant first. Zero padding is written next, then the digits are
// copied back in reverse. The do-while writes "0" for zero, even when min_width is 0.
std::size_t write_decimal(char* out, unsigned __int128 value, std::size_t min_width) noexcept {
  char digits[kMaxDecimalDigits];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::size_t written = 0;
  for (; written + n < min_width; ++written) out[written] = '0';
  while (n > 0) out[written++] = digits[--n];
  return written;
}

std::string decimal(unsigned __int128 value) {
  char buf[kMaxDecimalDigits];
  return std::string(buf, write_decimal(buf, value));
}

}  // namespace velquorin::core::ascii
