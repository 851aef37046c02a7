// Decimal price texts to micro-dollar amounts.
#include "core/price.h"

#include "core/ascii.h"

namespace velquorin::core::price {

namespace {

// At most six fractional digits, one for each decimal place of a micro-dollar.
constexpr std::size_t kFractionDigits = 6;
constexpr std::uint64_t kMicro = 1000000;

}  // namespace

std::optional<std::uint64_t> decimal_micro(std::string_view text) noexcept {
  std::string_view whole = text;
  std::string_view fraction;
  if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > kFractionDigits) return std::nullopt;
  }
  if (!fraction.empty() && !ascii::all_digits(fraction)) return std::nullopt;
  // Leading zeros are allowed, so the digit count says nothing of the value.
  const std::optional<std::uint64_t> whole_dollars = ascii::parse_u64(whole);
  // Checking the dollars against kMaxDollars before the multiply keeps dollars * kMicro at or
  // below 10^12, far inside 64 bits.
  if (!whole_dollars || *whole_dollars > kMaxDollars) return std::nullopt;
  const std::uint64_t dollars = *whole_dollars;
  std::uint64_t micros = 0;
  // Pads the fraction on the right to six digits. For example "10" gives 100000, so "007.10"
  // becomes 7 * 1000000 + 100000 = 7100000.
  for (std::size_t i = 0; i < kFractionDigits; ++i) {
    micros = micros * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }
  const std::uint64_t amount = dollars * kMicro + micros;
  // Whole dollars equal to the limit pass the earlier check, so "1000000.000001" is refused only
  // here.
  if (amount > kMaxDollars * kMicro) return std::nullopt;
  return amount;
}

}  // namespace velquorin::core::price
