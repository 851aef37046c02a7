// Result values that several public operations share.
#pragma once

#include <cstdint>

#include "core/json.h"

namespace velquorin::public_::results {

// The token counts one reply reported.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// {"input_tokens":N,"output_tokens":N}.
void write_json(core::json::Writer& w, const Usage& u);

}  // namespace velquorin::public_::results
