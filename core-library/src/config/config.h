// The user's configuration file and the environment it is found through:
// the lowest layer of an engine's settings, below the environment variables
// and the builder's own settings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"
#include "core/backend/named.h"

namespace velquorin::config {

// The raw value of an environment variable, or nothing when it is not set.
using EnvironmentSource = std::function<std::optional<std::string>(const std::string& name)>;

// Makes every later variable() read from `source` instead of the process
// environment (an empty function restores the process environment) and
// gives back the source it replaces. Meant for tests, which thereby never
// change the real environment. Thread-safe; a source must be callable from
// any thread.
EnvironmentSource replace_environment(EnvironmentSource source);

// The environment variable's bytes exactly as set, or nothing when unset.
// For readers that word their own refusal of a value that is not UTF-8.
std::optional<std::string> raw_variable(const std::string& name);

// The environment variable's value when it is set, valid UTF-8 and not blank
// after trimming white space; the value is given untrimmed. Thread-safe.
std::optional<std::string> variable(const std::string& name);

// `HOME` + "Library/Application Support/velquorin/config.json". Nothing when
// `HOME` is unset, blank or not an absolute path.
std::optional<std::filesystem::path> path();
// `HOME` + "Library/Caches/velquorin": the default answer folder.
std::optional<std::filesystem::path> cache_path();
// `HOME` + "Library/Application Support/velquorin/usage": the usage ledger.
std::optional<std::filesystem::path> usage_path();

// Input and output prices in micro-dollars per million tokens.
struct Prices {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const Prices&, const Prices&) = default;
};

// One configuration document, checked whole. Texts are kept as written.
struct Config {
  std::string schema;
  std::optional<std::string> url;
  std::optional<std::string> model;
  // Whether the engine keeps an answer cache; the builder takes an absent
  // value as true.
  std::optional<bool> cache;
  // Kept in the record; nothing reads it further.
  std::optional<std::uint64_t> cache_bytes;
  std::optional<std::string> usd_per_million_input;
  std::optional<std::string> usd_per_million_output;
  // Present only when both price texts are.
  std::optional<Prices> prices;
  // The default backend name; it names an entry of `backends` or a built-in.
  std::optional<std::string> backend;
  // The configured entries in ascending byte order of their names.
  std::vector<core::backend::named::Named> backends;
  // The file is writable by a user other than its owner, or its owner is
  // not the effective user of this process.
  bool writable_by_others = false;

  // Reads and checks the file at `path`. Nothing, or a file that does not
  // exist, gives the default record (no optional field, no entries). Any
  // fault ends the read with one ConfigError and nothing else happens.
  // Blocks on file reads; reads only regular files, so a FIFO or device at
  // the path is refused rather than waited on. Thread-safe.
  [[nodiscard]] static std::expected<Config, ConfigError> read(
      const std::optional<std::filesystem::path>& path);
};

}  // namespace velquorin::config
