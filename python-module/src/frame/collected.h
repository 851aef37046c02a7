// Draining a row stream into one completed value.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "public/batch.h"
#include "public/error.h"
#include "result/completed.h"

namespace velquorin::py::frame {

// Every row of `source` in order with the stream's final facts, or the
// first error it gives. The stream is dropped before this returns, with
// no lock of ours held (its drop ends the engine's run and may release
// what the records borrowed).
template <class T>
std::expected<result::Completed<std::vector<T>>, public_::error::Error> collected(
    std::unique_ptr<public_::batch::Source<T>> source) {
  std::vector<T> rows;
  while (auto pulled = source->pull()) {
    if (!*pulled) return std::unexpected(std::move(pulled->error()));
    rows.push_back(std::move(**pulled));
  }
  const public_::results::call::Facts* facts = source->facts();
  if (facts == nullptr) {
    return std::unexpected(public_::error::Error::defect("a finished row stream gave no facts"));
  }
  return result::Completed<std::vector<T>>::make(std::move(rows), *facts);
}

// The present texts as a record source that copies no text; `texts`
// outlives the stream.
inline public_::batch::Records<std::string_view> records_over(
    std::span<const std::string_view> texts) {
  return public_::batch::Records<std::string_view>::batched(
      [texts, at = std::size_t{0}](std::size_t n, std::vector<std::string_view>& out) mutable {
        for (; n > 0 && at < texts.size(); --n) out.push_back(texts[at++]);
        return at < texts.size();
      });
}

}  // namespace velquorin::py::frame
