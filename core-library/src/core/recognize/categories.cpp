// The category tables (generated from the Unicode data files by
// scripts/gen_unicode_tables.py) and their lookup.
#include "core/recognize/categories.h"

#include <algorithm>

namespace velquorin::core::recognize::categories {

namespace {

#include "core/recognize/unicode_tables.inc"

constexpr bool sorted_apart(std::span<const Range> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].low > table[i].high) return false;
    if (i > 0 && table[i - 1].high >= table[i].low) return false;
  }
  return true;
}
static_assert(sorted_apart(kMarkRanges));
static_assert(sorted_apart(kAttacherRanges));

bool in_table(std::span<const Range> table, char32_t c) noexcept {
  // The first range whose high end is not below c is the only one that can
  // hold it.
  const auto it = std::lower_bound(table.begin(), table.end(), c,
                                   [](const Range& r, char32_t v) { return r.high < v; });
  return it != table.end() && it->low <= c;
}

}  // namespace

bool is_mark(char32_t c) noexcept { return in_table(kMarkRanges, c); }
bool is_attacher(char32_t c) noexcept { return in_table(kAttacherRanges, c); }

std::span<const Range> mark_ranges() noexcept { return kMarkRanges; }
std::span<const Range> attacher_ranges() noexcept { return kAttacherRanges; }

}  // namespace velquorin::core::recognize::categories
