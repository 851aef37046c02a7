// The five amounts that usage counting adds up: per engine in memory, and
// per month in the usage ledger.
#pragma once

#include <cstdint>
#include <optional>

namespace velquorin::engine::usage::counts {

struct Counts {
  // Request attempts sent, retries included.
  std::uint64_t requests_sent = 0;
  // The attempts among requests_sent that were retries.
  std::uint64_t retries = 0;
  // Tokens that replies reported.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Answers served from the answer store.
  std::uint64_t cache_answers = 0;

  // The member-wise sum, or nothing when any member would pass 2^64 - 1.
  std::optional<Counts> checked_add(const Counts& other) const noexcept;

  friend bool operator==(const Counts&, const Counts&) = default;
};

}  // namespace velquorin::engine::usage::counts
