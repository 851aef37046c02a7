// Prices of backend tokens as exact whole amounts, so that estimated costs
// add up without floating-point drift.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velquorin::core::price {

// The largest price accepted, in dollars per million tokens.
inline constexpr std::uint64_t kMaxDollars = 1000000;

// Reads a price in dollars per million tokens written as plain decimal
// digits ("2.5", "007.10", "1000000.000000") and gives it in micro-dollars
// per million tokens (2500000, 7100000, 1000000000000). Nothing for any
// other text: a sign, white space, an exponent, an empty integer part, an
// empty fraction, more than six fractional digits, or more than 1000000
// dollars. Pure; thread-safe.
std::optional<std::uint64_t> decimal_micro(std::string_view text) noexcept;

}  // namespace velquorin::core::price
