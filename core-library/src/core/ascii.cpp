// ASCII case folding and decimal reading.
#include "core/ascii.h"

namespace velquorin::core::ascii {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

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

}  // namespace velquorin::core::ascii
