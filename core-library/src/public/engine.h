// The caller's engine handle and what its operations share.
#pragma once

#include <expected>
#include <string_view>

#include "core/text.h"
#include "public/error.h"

namespace velquorin::public_::engine {

// `text` as text evidence; empty or white-space text is the usage error
// "evidence is text, not white space".
std::expected<core::text::Evidence, error::Error> evidence(std::string_view text);

}  // namespace velquorin::public_::engine
