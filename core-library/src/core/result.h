// Token usage of a result and the rule that divides one reply's token counts
// over the answers it carried.
#pragma once

#include <cstdint>

#include "core/json.h"

namespace velquorin::core::result {

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// {"input_tokens":I,"output_tokens":O}
void write_json(json::Writer& w, const Usage& u);

// Answer `index`'s share of `total` divided over `count` answers: total /
// count, plus one for each of the first total % count answers, so the shares
// add up to `total`. A count of 0 is taken as 1.
std::uint64_t share(std::uint64_t total, std::uint64_t count, std::uint64_t index) noexcept;

}  // namespace velquorin::core::result
