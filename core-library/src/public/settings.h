// The engine builder: every setting of an engine with its default, filled in
// from the configuration file and the VELQUORIN_* environment variables,
// changed by setters that check their value at once, and resolved by
// `resolve` into what the engine is made of (backend, key, trust roots,
// profile, answer folders), which `build` hands to the engine.
//
// Layering: configuration file < environment < setters < per-call options.
// Nothing here creates or opens an answer folder or starts a thread; `resolve`
// reads only the CA bundle and the profile file. The answer store checks a
// folder when a call first opens it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "core/backend.h"
#include "core/backend/named.h"
#include "core/backend_profile.h"
#include "core/batch.h"
#include "core/text.h"
#include "engine/error.h"
#include "engine/http/client.h"
#include "engine/usage.h"
#include "public/engine.h"
#include "public/error.h"

namespace velquorin::public_::settings {

// An API key: shared, immutable text whose printed forms never show it.
// Copies share the text. Thread-safe.
class Secret {
 public:
  explicit Secret(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  // The key itself; only the request writer and the address check read it.
  const std::string& reveal() const noexcept { return *text_; }
  friend bool operator==(const Secret& a, const Secret& b) { return a.reveal() == b.reveal(); }
  // Writes "Secret(redacted)".
  friend std::ostream& operator<<(std::ostream& out, const Secret& secret);

 private:
  std::shared_ptr<const std::string> text_;
};

// Variable name to the key it holds, in name order.
using KeyMap = std::map<std::string, Secret>;

// The environment variable `name`: absent when unset, empty or white space
// only; the usage error "<name> is not valid UTF-8" when it is not UTF-8;
// otherwise the value exactly as set.
[[nodiscard]] std::expected<std::optional<std::string>, error::Error> variable(
    const std::string& name);

// `path` when it is not empty, else the usage error `message`. The file
// system is not consulted.
[[nodiscard]] std::expected<std::filesystem::path, error::Error> folder(std::filesystem::path path,
                                                                        std::string_view message);

namespace environment {
// Every API key the environment offers to the backends the engine may choose:
// VELQUORIN_API_KEY, then the built-in backends' variables in table order,
// then each configured backend's in configuration order. Only a non-UTF-8
// VELQUORIN_API_KEY fails; another variable that is not UTF-8 is passed over.
[[nodiscard]] std::expected<KeyMap, error::Error> keys(const config::Config& config);
}  // namespace environment

namespace backend {
// The backend choices as the configuration and the environment give them;
// `resolve` picks among them and the builder's own address.
struct Captured {
  std::vector<core::backend::named::Named> configured;
  std::optional<std::string> env_url;
  std::optional<std::string> env_backend;
  std::optional<std::string> config_url;
  std::optional<std::string> config_backend;
  std::optional<core::text::ModelName> config_model;
  KeyMap keys;
};
}  // namespace backend

// Folders named by the environment and the home folder.
struct Seeded {
  std::optional<std::filesystem::path> cache;
  std::optional<std::filesystem::path> usage;
  // VELQUORIN_CACHE was not set.
  bool default_folder = true;
  // The configuration's `cache` (absent counts as on).
  bool cache_on = true;
};

// A backend profile given already parsed, or the file to read it from.
using Profile = std::variant<core::backend_profile::BackendProfile, std::filesystem::path>;

struct DefaultCache {};
struct NoCache {};
struct CacheAt {
  std::filesystem::path folder;
};
using CacheChoice = std::variant<DefaultCache, NoCache, CacheAt>;

// Where the engine keeps and finds answers.
struct Folders {
  // The recording (or cache) folder answers are written to.
  std::optional<std::filesystem::path> write;
  // The replay (or cache) folder answers are read from.
  std::optional<std::filesystem::path> read;
  // One folder used for both and marked as a cache.
  bool cache = false;
  // The default cache folder: the store checks its owner and mode.
  bool private_folder = false;
  friend bool operator==(const Folders&, const Folders&) = default;
};

// Gives the chosen API key, or NoKey naming the variable to set. Immutable;
// callable from any thread.
using KeySource = std::function<std::expected<std::string, velquorin::engine::error::Error>()>;

// Everything the engine is made of, as `resolve` decides it.
struct Resolved {
  explicit Resolved(core::backend::Backend chosen) : backend(std::move(chosen)) {}
  core::backend::Backend backend;
  std::optional<core::backend_profile::BackendProfile> profile;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds backoff_base{};
  std::uint32_t max_retries = 0;
  std::uint32_t requests_per_minute = 0;
  std::optional<std::uint8_t> throttle;
  Folders folders;
  // The variable a missing key is reported against.
  std::string key_variable;
  KeySource key_source;
  // The usage ledger's folder; the engine's counters are made per process
  // from it when the engine's state is first built.
  std::optional<std::filesystem::path> usage_folder;
  // Records one call may hand in.
  std::optional<std::uint64_t> max_requests;
  // Requests the engine may send in the life of the process.
  std::optional<std::uint64_t> max_requests_total;
  std::optional<std::uint64_t> max_estimated_input_tokens;
  std::optional<velquorin::engine::http::Roots> roots;
  std::optional<core::batch::Setting> batch;
  std::optional<config::Prices> prices;
};

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kLongestTimeout = std::chrono::seconds(86400);
inline constexpr std::uint32_t kDefaultRetries = 3;
// The model a backend chosen without one is asked for.
inline constexpr std::string_view kDefaultModel = "zil-1.13.0";

// A plain value passed from setter to setter; each setter consumes it and
// gives it back changed, or gives a usage error (the builder is then gone).
// Not synchronised.
class EngineBuilder {
 public:
  // Reads the configuration file and the environment anew. Errors: the
  // configuration reader's (local or usage), a non-UTF-8 variable, a bad
  // VELQUORIN_BASE_URL, a bad number, a bad configured model.
  [[nodiscard]] static std::expected<EngineBuilder, error::Error> from_env();

  // Absent clears the limit; 0 is refused.
  [[nodiscard]] std::expected<EngineBuilder, error::Error> max_requests(
      std::optional<std::uint64_t> limit) &&;
  [[nodiscard]] std::expected<EngineBuilder, error::Error> max_request_bytes(
      std::uint64_t bytes) &&;
  // Above zero and at most 86400 s.
  [[nodiscard]] std::expected<EngineBuilder, error::Error> timeout(
      std::chrono::nanoseconds timeout) &&;
  // 1 to 32.
  [[nodiscard]] std::expected<EngineBuilder, error::Error> throttle(std::uint8_t width) &&;
  // Replaces VELQUORIN_BATCH.
  EngineBuilder batch(core::batch::Setting batch) &&;
  [[nodiscard]] std::expected<EngineBuilder, error::Error> model(std::string_view name) &&;
  [[nodiscard]] std::expected<EngineBuilder, error::Error> base_url(std::string_view url) &&;
  EngineBuilder default_cache() &&;
  EngineBuilder no_cache() &&;
  [[nodiscard]] std::expected<EngineBuilder, error::Error> record(std::filesystem::path folder) &&;
  [[nodiscard]] std::expected<EngineBuilder, error::Error> replay(std::filesystem::path folder) &&;
  [[nodiscard]] std::expected<EngineBuilder, error::Error> profile(std::filesystem::path file) &&;
  // An already parsed profile, as the binding hands one in.
  EngineBuilder profile(core::backend_profile::BackendProfile profile) &&;
  [[nodiscard]] std::expected<EngineBuilder, error::Error> cache_at(
      std::filesystem::path folder) &&;

  // Written directly by the binding (keywords without a setter).
  void set_max_requests_total(std::optional<std::uint64_t> limit) { max_requests_total_ = limit; }
  void set_max_retries(std::uint32_t retries) { retries_ = retries; }

  // Decides backend, key, roots, profile and folders; reads the CA bundle
  // and the profile file, opens no answer folder. Errors are usage errors
  // except an unreadable CA bundle or profile file (local).
  [[nodiscard]] std::expected<Resolved, error::Error> resolve() &&;

  // resolve, then the engine over what it decided (Engine::from_settings),
  // with the total request limit and the estimated-input limit as its
  // process send budget. Errors: resolve's, and the engine's (a throttle
  // that clashes with the width this process fixed is a usage error).
  [[nodiscard]] std::expected<public_::engine::Engine, error::Error> build() &&;

  // Read-only views for the binding and for tests.
  const backend::Captured& captured() const noexcept { return captured_; }
  const Seeded& seeded() const noexcept { return seeded_; }
  std::uint64_t largest_request() const noexcept { return max_request_bytes_; }
  std::uint32_t requests_per_minute() const noexcept { return per_minute_; }
  std::optional<std::uint64_t> estimated_input_limit() const noexcept { return estimated_total_; }

 private:
  EngineBuilder() = default;

  std::optional<std::uint64_t> max_requests_;
  std::optional<std::uint64_t> max_requests_total_;
  std::optional<std::uint64_t> estimated_total_;
  std::optional<config::Prices> prices_;
  std::optional<core::batch::Setting> batch_;
  std::optional<std::string> batch_text_;
  std::optional<Profile> profile_;
  backend::Captured captured_;
  std::optional<std::string> base_url_;
  std::optional<core::text::ModelName> model_;
  std::optional<std::filesystem::path> record_;
  std::optional<std::filesystem::path> replay_;
  std::optional<std::string> ca_bundle_;
  Seeded seeded_;
  CacheChoice cache_ = DefaultCache{};
  std::chrono::nanoseconds timeout_ = kDefaultTimeout;
  std::uint64_t max_request_bytes_ = core::backend::kMaxRequestBytes;
  std::uint32_t retries_ = kDefaultRetries;
  std::uint32_t per_minute_ = 0;
  std::optional<std::uint8_t> throttle_;
};

}  // namespace velquorin::public_::settings
