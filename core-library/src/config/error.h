// The faults of reading the configuration file and its backend entries: one
// fixed sentence each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_shape.h"

namespace velquorin::config::error {

// Why the configuration file was refused: it could not be read, its
// permissions make it untrustworthy, or its contents are wrong. Each kind is
// one fixed sentence, so the error holds only its kind; the public converter
// decides which kinds are local faults and which are usage faults.
struct [[nodiscard]] ConfigError {
  enum class Kind : std::uint8_t {
    // The file itself.
    CouldNotRead,
    NotClosedJson,
    WritableBackends,
    WritableAddress,
    UnknownField,
    // Members of the document.
    Schema,
    BackendType,
    BackendsType,
    CacheType,
    CacheBytes,
    ModelType,
    ModelBlank,
    UrlType,
    UrlUnsafe,
    PricesPair,
    Prices,
    BackendName,
    // Entries of `backends`.
    BuiltInEntry,
    EntryRate,
    EntryName,
    EntryTypes,
    EntryNeeds,
    EntryMembers,
    EntryUrl,
    EntryKeyEnv,
    EntryModel,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (error::message of the kind).
  std::string message() const;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};
static_assert(core::error_shape::ModuleError<ConfigError>);

std::string_view message(ConfigError::Kind kind) noexcept;

}  // namespace velquorin::config::error

namespace velquorin::config {
using error::ConfigError;
}  // namespace velquorin::config
