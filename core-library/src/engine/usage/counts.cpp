// Overflow-checked sums of usage counts.
#include "engine/usage/counts.h"

namespace velquorin::engine::usage::counts {

// Adds member by member; each __builtin_add_overflow writes the wrapped sum and reports whether it
// passed 2^64 - 1.
std::optional<Counts> Counts::checked_add(const Counts& other) const noexcept {
  Counts sum;
  if (__builtin_add_overflow(requests_sent, other.requests_sent, &sum.requests_sent) ||
      __builtin_add_overflow(retries, other.retries, &sum.retries) ||
      __builtin_add_overflow(input_tokens, other.input_tokens, &sum.input_tokens) ||
      __builtin_add_overflow(output_tokens, other.output_tokens, &sum.output_tokens) ||
      __builtin_add_overflow(cache_answers, other.cache_answers, &sum.cache_answers)) {
    // One overflowing member discards the whole sum: requests_sent 2^64 - 1 plus 1 gives nothing,
    // never a partial result.
    return std::nullopt;
  }
  return sum;
}

}  // namespace velquorin::engine::usage::counts
