// The two character categories that cutting text into pieces relies on, as
// Unicode 15.0 assigns them: marks (punctuation and symbols), each of which
// is a piece of its own, and attachers (non-spacing and enclosing marks and
// format characters), which stay with the piece before them. Code points
// assigned after Unicode 15.0 are in neither category, so the pieces of a
// text do not change with the Unicode version of the machine.
#pragma once

#include <span>

namespace velquorin::core::recognize::categories {

// An inclusive range of code points.
struct Range {
  char32_t low;
  char32_t high;
  friend bool operator==(const Range&, const Range&) = default;
};

// General category Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc, Sk or So.
bool is_mark(char32_t c) noexcept;
// General category Mn, Me or Cf (not Mc).
bool is_attacher(char32_t c) noexcept;

// The sorted, non-overlapping tables behind the two tests.
std::span<const Range> mark_ranges() noexcept;
std::span<const Range> attacher_ranges() noexcept;

}  // namespace velquorin::core::recognize::categories
