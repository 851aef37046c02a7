/*
 * Names the outcome of an attempt, turns an elapsed time into whole milliseconds, and writes one
 * attempt observation as a JSON object. Optional members are left out when absent, and a status of
 * 0 counts as absent.
 */
#include "core/result/attempt.h"

#include <utility>

namespace velquorin::core::result::attempt {

std::string_view outcome_name(AttemptOutcome o) noexcept {
  switch (o) {
    case AttemptOutcome::Ok:
      return "ok";
    case AttemptOutcome::Status:
      return "status";
    case AttemptOutcome::Transport:
      return "transport";
  }
  std::unreachable();
}

std::uint64_t wall_ms_of(std::chrono::nanoseconds elapsed) noexcept {
  const auto ns = elapsed.count();
  // A zero or negative duration is reported as 1 ms, not 0.
  if (ns <= 0) return 1;
  // Ceiling division: 2,000,000 ns is exactly 2 ms, and 2,000,001 ns leaves a remainder, so it
  // becomes 3.
  const auto ms = static_cast<std::uint64_t>(ns) / 1'000'000 +
                  (static_cast<std::uint64_t>(ns) % 1'000'000 != 0 ? 1 : 0);
  return ms == 0 ? 1 : ms;
}

void write_json(json::Writer& w, const AttemptObservation& a) {
  w.begin_object();
  w.key("ordinal");
  w.unsigned_integer(a.ordinal);
  w.key("request_sha256");
  w.string(a.request_sha256);
  w.key("wall_ms");
  w.unsigned_integer(a.wall_ms);
  w.key("outcome");
  w.string(outcome_name(a.outcome));
  // A status of 0 means no response arrived, so the member is omitted rather than written as 0.
  if (a.status != 0) {
    w.key("status");
    w.unsigned_integer(a.status);
  }
  if (a.server_ms) {
    w.key("server_ms");
    w.unsigned_integer(*a.server_ms);
  }
  if (a.request_id) {
    w.key("request_id");
    w.string(*a.request_id);
  }
  w.end_object();
}

}  // namespace velquorin::core::result::attempt
