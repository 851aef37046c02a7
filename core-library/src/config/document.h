// A forgiving reader of the configuration file's JSON, for the checks that
// must see a document that the strict reading refused: it reads the first
// value of a text and lets a repeated member name stand, keeping the name's
// first place and its last value, as a map keyed by name would.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace velquorin::config::document {

struct Document {
  // The first JSON value of the text. No object in it repeats a name.
  core::json::Json value;
  // A member name of the outermost object appeared more than once.
  bool repeated_top_level = false;
  // Something other than JSON white space follows the value.
  bool text_after = false;
};

// Reads `bytes` as above. Nothing when the text is not valid UTF-8, when its
// first value is not JSON, holds a number too large for a double, or nests
// more than 127 arrays and objects. Pure; thread-safe.
std::optional<Document> read(std::string_view bytes);

}  // namespace velquorin::config::document
