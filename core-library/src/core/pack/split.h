// The first reading of a live reply: decode it against the request's wire
// questions and keep, for each answer that decodes, its raw JSON text
// exactly as the backend wrote it. The raw texts are what the engine keeps
// and stores; answers are decoded again from them when read back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapters/vantoline.h"
#include "core/adapters/vantoline/response.h"

namespace velquorin::core::pack::split {

using Usage = result::Usage;

struct Split {
  // The reply's "usage", when present.
  std::optional<Usage> usage;
  // The reply's "model", unchanged (not trimmed).
  std::string model;
  // One entry per question: the raw text of its answer (the bytes of the
  // member's value from its first to its last character, escapes and inner
  // white space unchanged), or its decoding fault.
  std::vector<std::expected<std::string, adapters::vantoline::DecodeError>> answers;
};

// A reply refused as a whole, with the usage it reported when it could be
// read (so refused replies are still counted).
struct Refused {
  adapters::vantoline::DecodeError error;
  std::optional<Usage> usage;
};

// Splits a reply body for `questions`, the decoders of a request's asks in
// wire order (decide, choose or score questions), so that entry i belongs to
// ask i and is read under "q" and i + 1. Fails as a whole when the reply
// cannot be read (Unreadable), names no model, carries an unexpected answer
// name, or every question failed; no entries are given then.
[[nodiscard]] std::expected<Split, Refused> split(
    adapters::vantoline::response::Questions questions, std::string_view body);

}  // namespace velquorin::core::pack::split
