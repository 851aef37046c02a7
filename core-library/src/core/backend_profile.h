// Backend profiles: how much one request to a backend may carry, read from a
// small "velquorin.backend-profile/1" JSON file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velquorin::core::backend_profile {

// Which profile limit a request broke; they stand for `max_evidence_bytes`,
// `max_request_bytes`, `max_questions` and `max_options`.
enum class ProfileLimitKind : std::uint8_t { EvidenceBytes, RequestBytes, Questions, Options };

// "evidence bytes", "request bytes", "questions" or "options".
std::string_view words(ProfileLimitKind kind) noexcept;

enum class ProfileErrorKind : std::uint8_t {
  NotJson,
  NotObject,
  Schema,
  Name,
  UnknownKey,
  Limit,
  NoLimit,
};

// A refused profile. The display text is the tail of a sentence whose subject
// the caller supplies ("the profile file " + message()).
struct [[nodiscard]] ProfileError {
  ProfileErrorKind kind;
  // Limit: the member whose value is not a positive integer (a static text).
  std::string_view key = {};

  std::string message() const;
  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

// A non-empty name made of a-z, 0-9, "_" and "-", kept exactly as given.
class ProfileName {
 public:
  // Error: Name.
  [[nodiscard]] static std::expected<ProfileName, ProfileError> make(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const ProfileName&, const ProfileName&) = default;

 private:
  explicit ProfileName(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// A parsed profile: its name and at least one limit, each at least 1.
// Immutable once parsed; a plain value.
struct BackendProfile {
  ProfileName name;
  std::optional<std::uint64_t> max_evidence_bytes;
  std::optional<std::uint64_t> max_request_bytes;
  std::optional<std::uint64_t> max_questions;
  std::optional<std::uint64_t> max_options;

  // Reads a profile file's text. The first fault found decides the error, in
  // this order: JSON, object, unknown keys (all members, before any value),
  // schema, name, the limits in declaration order, no limit at all.
  [[nodiscard]] static std::expected<BackendProfile, ProfileError> parse(std::string_view text);

  friend bool operator==(const BackendProfile&, const BackendProfile&) = default;
};

// One limit of a parsed profile object: nothing when `key` is absent, its
// value when that is a JSON integer of 1 or more, else the Limit error
// naming `key` (which must outlive the error).
[[nodiscard]] std::expected<std::optional<std::uint64_t>, ProfileError> limit(
    const json::Object& object, std::string_view key);

}  // namespace velquorin::core::backend_profile
