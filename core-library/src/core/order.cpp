#include "core/order.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace velquorin::core::order {
namespace {

// A key whose signed order is the IEEE total order of the doubles:
// negative values have their magnitude bits flipped so larger magnitudes
// sort lower.
std::int64_t total_order_key(double v) noexcept {
  auto bits = std::bit_cast<std::int64_t>(v);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

std::vector<std::size_t> ranking(std::span<const double> probabilities,
                                 std::optional<std::size_t> limit) {
  std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.reserve(probabilities.size());
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    keyed.emplace_back(total_order_key(probabilities[i]), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t keep = keyed.size();
  if (limit) keep = std::min(keep, *limit);
  std::vector<std::size_t> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(keyed[i].second);
  return out;
}

}  // namespace velquorin::core::order
