// Configured backend entries.
#include "config/backends.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/ascii.h"
#include "core/text.h"

namespace velquorin::config::backends {

namespace {

using core::backend::Backend;
using core::backend::named::Named;
using core::json::Json;

// Inclusive upper bound for requests_per_minute, enforced only in rate_of.
constexpr std::uint64_t kMaxRate = 60000;

// The first character must be a capital letter or underscore, and the rest capitals, digits or
// underscores. So "_" and "MY_KEY_2" pass, while "", "1KEY", "my_key" and "KEY-1" fail.
bool is_variable_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (!(core::ascii::is_upper(name[0]) || name[0] == '_')) return false;
  for (char c : name.substr(1)) {
    if (!(core::ascii::is_upper(c) || core::ascii::is_digit(c) || c == '_')) return false;
  }
  return true;
}

// A JSON integer from 1 through 60000; a float such as 30.0 is refused.
std::optional<std::uint32_t> rate_of(const Json& v) noexcept {
  // Only numbers of the unsigned kind pass, so -3, "30" and null are refused here before any range
  // check.
  if (!v.is_number() || v.as_number().kind() != core::json::Number::Kind::Unsigned) {
    return std::nullopt;
  }
  const std::uint64_t r = v.as_number().as_unsigned();
  // The bounds are inclusive: 0 and 60001 are refused, 1 and 60000 kept. The cast cannot drop bits
  // because r is at most 60000.
  if (r < 1 || r > kMaxRate) return std::nullopt;
  return static_cast<std::uint32_t>(r);
}

// The value must be an object with exactly one member named requests_per_minute. So {} and a rate
// plus "url" both give BuiltInEntry, while a bad rate value gives EntryRate. Only the rate of the
// built-in row is replaced; its other fields stay.
[[nodiscard]] std::expected<Named, ConfigError> built_in_entry(Named row, const Json& value) {
  if (!value.is_object() || value.as_object().size() != 1 ||
      value.as_object().front().first != "requests_per_minute") {
    return std::unexpected(ConfigError{ConfigError::Kind::BuiltInEntry});
  }
  const auto rate = rate_of(value.as_object().front().second);
  if (!rate) return std::unexpected(ConfigError{ConfigError::Kind::EntryRate});
  row.requests_per_minute = *rate;
  return row;
}

// The checks run in a fixed order, and the first failure is the error: name, object, non-empty,
// known members, presence and type of the three texts, url, key_env, model, then rate. So "url"
// with "extra" gives EntryMembers even though key_env is also missing.
[[nodiscard]] std::expected<Named, ConfigError> own_entry(const std::string& name,
                                                          const Json& value) {
  if (!core::backend::named::is_backend_name(name)) {
    return std::unexpected(ConfigError{ConfigError::Kind::EntryName});
  }
  if (!value.is_object()) return std::unexpected(ConfigError{ConfigError::Kind::EntryTypes});
  if (value.as_object().empty()) return std::unexpected(ConfigError{ConfigError::Kind::EntryNeeds});
  for (const auto& [member, _] : value.as_object()) {
    if (member != "url" && member != "key_env" && member != "model" &&
        member != "requests_per_minute") {
      return std::unexpected(ConfigError{ConfigError::Kind::EntryMembers});
    }
  }
  // url, key_env and model are checked in that order, so a missing key_env gives EntryNeeds before
  // a model of 5 is ever looked at.
  const Json* texts[3] = {value.member("url"), value.member("key_env"), value.member("model")};
  for (const Json* t : texts) {
    if (t == nullptr) return std::unexpected(ConfigError{ConfigError::Kind::EntryNeeds});
    if (!t->is_string()) return std::unexpected(ConfigError{ConfigError::Kind::EntryTypes});
  }
  const std::string& url = texts[0]->as_string();
  const std::string& key_env = texts[1]->as_string();
  const std::string& model = texts[2]->as_string();
  // Any valid model will do: the address is only being checked.
  if (!Backend::resolve(url, std::nullopt, core::backend::kDefaultModel)) {
    return std::unexpected(ConfigError{ConfigError::Kind::EntryUrl});
  }
  if (!is_variable_name(key_env)) {
    return std::unexpected(ConfigError{ConfigError::Kind::EntryKeyEnv});
  }
  if (!core::text::ModelName::make(model)) {
    return std::unexpected(ConfigError{ConfigError::Kind::EntryModel});
  }
  // Zero marks a rate that was not given, since rate_of never returns 0.
  std::uint32_t rate = 0;
  if (const Json* r = value.member("requests_per_minute")) {
    const auto given = rate_of(*r);
    if (!given) return std::unexpected(ConfigError{ConfigError::Kind::EntryRate});
    rate = *given;
  }
  // url and model are stored as written, not as resolved or trimmed.
  return Named{name, url, {key_env}, model, rate, false};
}

}  // namespace

// The members are stable-sorted by name, so equal names keep their written order, and index i is
// skipped when the next member has the same name. Example: "x" rated 5 then "x" rated 30 sorts to
// [5, 30]; the first is skipped and 30 is kept. The first failing entry in sorted order ends the
// read.
std::expected<std::vector<Named>, ConfigError> read(const std::optional<std::string>& backend,
                                                    const core::json::Object* backends) {
  std::vector<Named> entries;
  if (backends != nullptr) {
    // Sorted by name; of equal names the last one written stays.
    std::vector<const core::json::Member*> members;
    for (const auto& m : *backends) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
      const auto& [name, value] = *members[i];
      // Names that Named::built_in knows take the rate-only path; every other name must be a full
      // entry of its own.
      auto entry = Named::built_in(name) ? built_in_entry(*Named::built_in(name), value)
                                         : own_entry(name, value);
      if (!entry) return std::unexpected(entry.error());
      entries.push_back(*std::move(entry));
    }
  }
  // backend is checked only after every entry has been read, so an entry's own fault is reported
  // first. find is given the entries just read.
  if (backend && !core::backend::named::find(*backend, entries)) {
    return std::unexpected(ConfigError{ConfigError::Kind::BackendName});
  }
  return entries;
}

}  // namespace velquorin::config::backends
