// One observed HTTP attempt of a request, as the result metadata lists it.
// The engine's HTTP transport fills these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace velquorin::core::result::attempt {

enum class AttemptOutcome : std::uint8_t { Ok, Status, Transport };

// "ok", "status" or "transport".
std::string_view outcome_name(AttemptOutcome o) noexcept;

struct AttemptObservation {
  std::uint64_t ordinal = 0;
  // The exchange digest of the request body and address, 64 hex characters.
  std::string request_sha256;
  // Milliseconds, rounded up, at least 1 (see wall_ms_of).
  std::uint64_t wall_ms = 1;
  AttemptOutcome outcome = AttemptOutcome::Ok;
  // The HTTP status; 0 when none arrived (not written then).
  std::uint16_t status = 0;
  // The server's own time, when it reported one.
  std::optional<std::uint64_t> server_ms = {};
  // The backend's request identifier, when it sent one.
  std::optional<std::string> request_id = {};

  friend bool operator==(const AttemptObservation&, const AttemptObservation&) = default;
};

// An elapsed time as wall_ms: whole milliseconds rounded up, never below 1.
std::uint64_t wall_ms_of(std::chrono::nanoseconds elapsed) noexcept;

// Members in the order ordinal, request_sha256, wall_ms, outcome, then
// status, server_ms and request_id when present.
void write_json(json::Writer& w, const AttemptObservation& a);

}  // namespace velquorin::core::result::attempt
