// The present texts of a column as the record source of an engine call.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "public/batch.h"

namespace velquorin::py::frame {

// Hands the texts over as the engine asks for them, copying no text;
// `texts` outlives the stream.
inline public_::batch::Records<std::string_view> records_over(
    std::span<const std::string_view> texts) {
  return public_::batch::Records<std::string_view>::batched(
      [texts, at = std::size_t{0}](std::size_t n, std::vector<std::string_view>& out) mutable {
        for (; n > 0 && at < texts.size(); --n) out.push_back(texts[at++]);
        return at < texts.size();
      });
}

}  // namespace velquorin::py::frame
