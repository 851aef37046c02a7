#include "public/engine.h"

namespace velquorin::public_::engine {

std::expected<core::text::Evidence, error::Error> evidence(std::string_view text) {
  auto made = core::text::Evidence::make(text);
  if (!made) return std::unexpected(error::Error::usage("evidence is text, not white space"));
  return std::move(*made);
}

}  // namespace velquorin::public_::engine
