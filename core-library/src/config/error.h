// The faults of reading the configuration file and its backend entries: one
// fixed sentence each, and the public error kind it is reported as.
#pragma once

#include <cstdint>
#include <string_view>

namespace velquorin::config::error {

// Which public error kind a configuration fault becomes: a file the process
// could not read, or whose permissions make it untrustworthy, is a local
// fault; a file with wrong contents is a usage fault.
enum class Kind : std::uint8_t { Usage, Local };

enum class [[nodiscard]] ConfigError : std::uint8_t {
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

std::string_view message(ConfigError e) noexcept;
Kind kind(ConfigError e) noexcept;

}  // namespace velquorin::config::error

namespace velquorin::config {
using error::ConfigError;
}  // namespace velquorin::config
