// Backend profile files.
#include "core/backend_profile.h"

#include <array>
#include <utility>

#include "core/ascii.h"

namespace velquorin::core::backend_profile {

namespace {

// The only schema value that parse accepts.
constexpr std::string_view kSchema = "velquorin.backend-profile/1";
// Entries 2 to 5 are the limits, in the order of ProfileLimitKind and of the BackendProfile
// fields; parse relies on this when it indexes from 2.
constexpr std::array<std::string_view, 6> kKeys = {
    "schema", "name", "max_evidence_bytes", "max_request_bytes", "max_questions", "max_options"};

// A linear scan that returns the first member with that key.
const json::Json* find(const json::Object& object, std::string_view key) {
  for (const auto& [name, value] : object) {
    if (name == key) return &value;
  }
  return nullptr;
}

// `key` must outlive the error; the limit errors built through parse pass elements of kKeys, which
// are static.
std::unexpected<ProfileError> fail(ProfileErrorKind kind, std::string_view key = {}) {
  return std::unexpected(ProfileError{kind, key});
}

}  // namespace

std::string_view words(ProfileLimitKind kind) noexcept {
  switch (kind) {
    case ProfileLimitKind::EvidenceBytes:
      return "evidence bytes";
    case ProfileLimitKind::RequestBytes:
      return "request bytes";
    case ProfileLimitKind::Questions:
      return "questions";
    case ProfileLimitKind::Options:
      return "options";
  }
  std::unreachable();
}

// Each text completes a sentence that the caller begins, so it starts with a verb and has no full
// stop.
std::string ProfileError::message() const {
  switch (kind) {
    case ProfileErrorKind::NotJson:
      return "is not valid JSON";
    case ProfileErrorKind::NotObject:
      return "is one JSON object";
    case ProfileErrorKind::Schema:
      return "has schema `velquorin.backend-profile/1`";
    case ProfileErrorKind::Name:
      return "has a nonempty lowercase name using letters, digits, hyphens, or underscores";
    case ProfileErrorKind::UnknownKey:
      return "holds no unknown keys";
    case ProfileErrorKind::Limit:
      return "has a positive integer `" + std::string(key) + "`";
    case ProfileErrorKind::NoLimit:
      return "names at least one limit";
  }
  std::unreachable();
}

// The same characters as backend names plus "_", but with no length limit.
std::expected<ProfileName, ProfileError> ProfileName::make(std::string_view text) {
  if (text.empty()) return fail(ProfileErrorKind::Name);
  for (char c : text) {
    const bool ok = ascii::is_lower(c) || ascii::is_digit(c) || c == '_' || c == '-';
    if (!ok) return fail(ProfileErrorKind::Name);
  }
  return ProfileName(std::string(text));
}

std::expected<std::optional<std::uint64_t>, ProfileError> limit(const json::Object& object,
                                                                 std::string_view key) {
  const json::Json* v = find(object, key);
  if (!v) return std::optional<std::uint64_t>{};
  // Only the unsigned integer kind counts, so negatives, fractions, strings and 0 all give Limit,
  // naming the key.
  if (v->is_number() && v->as_number().kind() == json::Number::Kind::Unsigned &&
      v->as_number().as_unsigned() != 0) {
    return std::optional<std::uint64_t>{v->as_number().as_unsigned()};
  }
  return fail(ProfileErrorKind::Limit, key);
}

std::expected<BackendProfile, ProfileError> BackendProfile::parse(std::string_view text) {
  auto parsed = json::Json::parse(text);
  if (!parsed) return fail(ProfileErrorKind::NotJson);
  if (!parsed->is_object()) return fail(ProfileErrorKind::NotObject);
  const json::Object& object = parsed->as_object();
  // An empty object would fail the schema check below anyway; this returns the same Schema error
  // earlier.
  if (object.empty()) return fail(ProfileErrorKind::Schema);
  // Every key is checked before any value, so an unknown key wins over a bad schema or name.
  for (const auto& member : object) {
    bool known = false;
    for (std::string_view k : kKeys) known = known || member.first == k;
    if (!known) return fail(ProfileErrorKind::UnknownKey);
  }
  const json::Json* schema = find(object, "schema");
  if (!schema || !schema->is_string() || schema->as_string() != kSchema) {
    return fail(ProfileErrorKind::Schema);
  }
  const json::Json* name = find(object, "name");
  if (!name || !name->is_string()) return fail(ProfileErrorKind::Name);
  auto checked = ProfileName::make(name->as_string());
  if (!checked) return std::unexpected(checked.error());

  std::array<std::optional<std::uint64_t>, 4> limits;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    // Limits are read in kKeys order, so a profile with "max_evidence_bytes": 0 and
    // "max_questions": "x" gets the error naming max_evidence_bytes.
    auto l = limit(object, kKeys[i + 2]);
    if (!l) return std::unexpected(l.error());
    limits[i] = *l;
  }
  // A profile with every limit absent is refused; any limit that is present is already known to be
  // at least 1.
  if (!limits[0] && !limits[1] && !limits[2] && !limits[3]) return fail(ProfileErrorKind::NoLimit);
  return BackendProfile{std::move(*checked), limits[0], limits[1], limits[2], limits[3]};
}

}  // namespace velquorin::core::backend_profile
