// One-line compact JSON text of any value the system writes as JSON: Json
// values and the system's own records (the canonical question form, output
// rows, recognition results, relation edges).
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace velquorin::core::render {

// A record type T takes part by offering `void write_json(json::Writer&, const T&)`,
// found by argument-dependent lookup.
template <class T>
concept Writable = requires(json::Writer& w, const T& v) { write_json(w, v); };

// The compact text of `v`, or nothing when the writer reported an error (the
// partial text is dropped).
template <Writable T>
std::optional<std::string> json_line(const T& v) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_json(w, v);
  if (w.failed()) return std::nullopt;
  return out;
}

}  // namespace velquorin::core::render

namespace velquorin::core::json {
// Json itself is writable.
inline void write_json(Writer& w, const Json& v) { w.value(v); }
}  // namespace velquorin::core::json
