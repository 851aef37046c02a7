// One-line compact JSON text of any value the system writes as JSON: Json
// values and the system's own records (the canonical question form, output
// rows, recognition results, relation edges).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "core/error_shape.h"
#include "core/json.h"

namespace velquorin::core::render {

// Why a value could not be written. The system's own values always write,
// so its one kind is an internal fault: each caller words it once as its
// own defect.
class [[nodiscard]] RenderError {
 public:
  enum class Kind : std::uint8_t {
    // The JSON writer reported an error.
    WriterFailed,
  };

  explicit RenderError(Kind kind) noexcept : kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  std::string message() const {
    switch (kind_) {
      case Kind::WriterFailed:
        return "a value could not be written as JSON";
    }
    std::unreachable();
  }

  friend bool operator==(const RenderError&, const RenderError&) = default;

 private:
  Kind kind_;
};
static_assert(error_shape::ModuleError<RenderError>);

// A record type T takes part by offering `void write_json(json::Writer&, const T&)`,
// found by argument-dependent lookup.
template <class T>
concept Writable = requires(json::Writer& w, const T& v) { write_json(w, v); };

// The compact text of `v`; WriterFailed when the writer reported an error
// (the partial text is dropped).
template <Writable T>
[[nodiscard]] std::expected<std::string, RenderError> json_line(const T& v) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_json(w, v);
  if (w.failed()) return std::unexpected(RenderError(RenderError::Kind::WriterFailed));
  return out;
}

}  // namespace velquorin::core::render

namespace velquorin::core::json {
// Json itself is writable.
inline void write_json(Writer& w, const Json& v) { w.value(v); }
}  // namespace velquorin::core::json
