/*
 * Writes token usage and annotated values as compact JSON, and splits one reply's token count
 * evenly over the answers it carried.
 */
#include "core/result.h"

namespace velquorin::core::result {

void write_json(json::Writer& w, const Usage& u) {
  w.begin_object();
  w.key("input_tokens");
  w.unsigned_integer(u.input_tokens);
  w.key("output_tokens");
  w.unsigned_integer(u.output_tokens);
  w.end_object();
}

std::uint64_t share(std::uint64_t total, std::uint64_t count, std::uint64_t index) noexcept {
  if (count == 0) count = 1;
  // Example: total 7 over count 3 gives 7 / 3 = 2 with remainder 1, so index 0 gets 3 and indexes
  // 1 and 2 get 2, which add back to 7.
  return total / count + (index < total % count ? 1 : 0);
}

void write_json(json::Writer& w, const AnnotatedValue& v) {
  if (const answer::Value* value = v.value()) {
    answer::write_json(w, *value);
  } else {
    // A failure is written in reply's failed-value form with the default Backend kind.
    reply::write_json(w, reply::FailedValue{reply::BackendFailure{v.cause()}});
  }
}

}  // namespace velquorin::core::result
