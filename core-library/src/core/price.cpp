// Decimal price texts to micro-dollar amounts.
#include "core/price.h"

namespace velquorin::core::price {

namespace {

constexpr std::size_t kFractionDigits = 6;
constexpr std::uint64_t kMicro = 1000000;

bool all_digits(std::string_view s) noexcept {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> decimal_micro(std::string_view text) noexcept {
  std::string_view whole = text;
  std::string_view fraction;
  if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > kFractionDigits) return std::nullopt;
  }
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;

  // Leading zeros are allowed in any number, so the value is accumulated
  // with an early stop instead of limiting the digit count.
  std::uint64_t dollars = 0;
  for (char c : whole) {
    dollars = dollars * 10 + static_cast<std::uint64_t>(c - '0');
    if (dollars > kMaxDollars) return std::nullopt;
  }
  std::uint64_t micros = 0;
  for (std::size_t i = 0; i < kFractionDigits; ++i) {
    micros = micros * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }
  const std::uint64_t amount = dollars * kMicro + micros;
  if (amount > kMaxDollars * kMicro) return std::nullopt;
  return amount;
}

}  // namespace velquorin::core::price
