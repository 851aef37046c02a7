#include "core/batch.h"


namespace velquorin::core::batch {

std::optional<Setting> Setting::of_count(std::uint64_t count) noexcept {
  if (count == 0) return std::nullopt;
  return Setting(count);
}

std::optional<Setting> Setting::of_json(const json::Json& value) {
  if (value.is_string()) {
    if (value.as_string() == "max") return max();
    return std::nullopt;
  }
  // Only an integer literal is written back as digits alone: a float always
  // carries a point or an exponent, and a negative number its sign.
  if (value.is_number() && value.as_number().kind() == json::Number::Kind::Unsigned) {
    return of_count(value.as_number().as_unsigned());
  }
  return std::nullopt;
}

void write_json(json::Writer& w, const Setting& s) {
  if (s.is_max()) {
    w.string("max");
  } else {
    w.unsigned_integer(s.count());
  }
}

std::string BatchError::message() const {
  switch (kind) {
    case BatchErrorKind::ProfileLimit:
      return "a request passes a profile limit";
    case BatchErrorKind::JsonBesideContext:
      return "a question written as JSON cannot quote a record beside a context";
    case BatchErrorKind::ContextOverLimit:
      return "the context's request passes its limit of " + std::to_string(limit) + " " +
             std::string(engine::error::words(which)) + ": " + std::to_string(found);
    case BatchErrorKind::QuotingFailed:
      return "a question could not be quoted";
  }
  return "a question could not be quoted";
}

}  // namespace velquorin::core::batch
