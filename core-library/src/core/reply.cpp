// JSON forms of the failure values.
#include "core/reply.h"

#include <utility>

namespace velquorin::core::reply {

// Each cause maps to a fixed lower-case string, so the JSON carries text rather than the enum's
// number. The compact writers and the to_json tree forms both take their text from here, so the
// two forms write the same words.
std::string_view json_text(BackendFailureCause cause) noexcept {
  switch (cause) {
    case BackendFailureCause::MissingAnswer:
      return "missing_answer";
    case BackendFailureCause::WrongKind:
      return "wrong_kind";
    case BackendFailureCause::MissingProbability:
      return "missing_probability";
    case BackendFailureCause::InvalidProbability:
      return "invalid_probability";
    case BackendFailureCause::InvalidDistribution:
      return "invalid_distribution";
    case BackendFailureCause::UnexpectedProbability:
      return "unexpected_probability";
  }
  // Every named cause returns above, so only a value outside the enum could get here, and
  // std::unreachable makes that undefined behaviour.
  std::unreachable();
}

std::string_view json_text(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::Backend:
      return "backend";
  }
  std::unreachable();
}

void write_json(json::Writer& w, BackendFailureCause cause) { w.string(json_text(cause)); }

// The kind member comes from the struct's own field, which defaults to Backend, so every failure
// built from a cause alone writes "kind":"backend".
void write_json(json::Writer& w, const BackendFailure& failure) {
  w.begin_object();
  w.key("kind");
  w.string(json_text(failure.kind));
  w.key("cause");
  write_json(w, failure.cause);
  w.end_object();
}

void write_json(json::Writer& w, const FailedValue& value) {
  w.begin_object();
  w.key("failed");
  write_json(w, value.failure);
  w.end_object();
}

// The tree forms build the same members in the same order as the writers above, so writing one of
// them with render::json_line gives the same line.
json::Json to_json(BackendFailureCause cause) { return json::Json(json_text(cause)); }

json::Json to_json(const BackendFailure& failure) {
  return json::Json(json::Object{{"kind", json::Json(json_text(failure.kind))},
                                 {"cause", to_json(failure.cause)}});
}

json::Json to_json(const FailedValue& value) {
  return json::Json(json::Object{{"failed", to_json(value.failure)}});
}

}  // namespace velquorin::core::reply
