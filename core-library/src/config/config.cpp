// Reading the configuration file, and the environment it is found through.
#include "config/config.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "config/backends.h"
#include "config/document.h"
#include "core/os.h"
#include "core/price.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velquorin::config {

namespace {

using core::json::Json;

constexpr std::string_view kSchema = "velquorin.config/1";

// ---- environment ------------------------------------------------------------

std::mutex environment_mutex;
// Guarded by environment_mutex; null means the process environment.
std::shared_ptr<const EnvironmentSource> environment_source;

// A child forked while another thread held environment_mutex would inherit
// it locked, with no thread left to unlock it: the fork waits for the mutex
// and both sides let it go after. Under the mutex only pointers are copied,
// so the fork never waits long; nothing under it forks.
void lock_for_fork() noexcept { environment_mutex.lock(); }
void unlock_after_fork() noexcept { environment_mutex.unlock(); }
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork) == 0;

std::optional<std::string> read_raw(const std::string& name) {
  std::shared_ptr<const EnvironmentSource> source;
  {
    std::lock_guard lock(environment_mutex);
    source = environment_source;
  }
  if (source) return (*source)(name);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> under_home(std::string_view relative) {
  std::optional<std::string> home = variable("HOME");
  if (!home || home->front() != '/') return std::nullopt;
  if (home->back() != '/') home->push_back('/');
  home->append(relative);
  return std::filesystem::path(std::move(*home));
}

// ---- the file ---------------------------------------------------------------

// The whole file, nothing when it does not exist, or CouldNotRead. Only a
// regular file is read: the file decides where API keys are sent, and a FIFO
// or device at its path must neither block the reader nor flood it. The
// status comes from the descriptor that was read, so it describes those bytes.
[[nodiscard]] std::expected<std::optional<core::os::RegularFile>, ConfigError> read_file(
    const std::filesystem::path& path) {
  auto file = core::os::read_regular_file(path);
  if (file) return std::optional<core::os::RegularFile>(*std::move(file));
  if (file.error().kind == core::os::ReadErrorKind::NotFound) {
    return std::optional<core::os::RegularFile>();
  }
  return std::unexpected(ConfigError{ConfigError::Kind::CouldNotRead});
}

// ---- strict reading -----------------------------------------------------------

struct Typed {
  Config config;
  const core::json::Object* backends = nullptr;
};

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_string();
}

// The document as the closed record: one object and nothing after it, no
// repeated member, no unknown member, each member of its type or null, and
// `schema` a string. Nothing when any of that fails.
std::optional<Typed> read_typed(const document::Document& doc) {
  if (doc.text_after || doc.repeated_top_level || !doc.value.is_object()) return std::nullopt;
  Typed t;
  bool has_schema = false;
  for (const auto& [name, v] : doc.value.as_object()) {
    const bool text_or_null = v.is_string() || v.is_null();
    if (name == "schema") {
      if (!v.is_string()) return std::nullopt;
      t.config.schema = v.as_string();
      has_schema = true;
    } else if (name == "url" || name == "model" || name == "backend" ||
               name == "usd_per_million_input" || name == "usd_per_million_output") {
      if (!text_or_null) return std::nullopt;
      std::optional<std::string> text = optional_text(v);
      if (name == "url") t.config.url = std::move(text);
      if (name == "model") t.config.model = std::move(text);
      if (name == "backend") t.config.backend = std::move(text);
      if (name == "usd_per_million_input") t.config.usd_per_million_input = std::move(text);
      if (name == "usd_per_million_output") t.config.usd_per_million_output = std::move(text);
    } else if (name == "cache") {
      if (v.is_bool()) {
        t.config.cache = v.as_bool();
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    } else if (name == "cache_bytes") {
      if (v.is_number() && v.as_number().kind() == core::json::Number::Kind::Unsigned) {
        t.config.cache_bytes = v.as_number().as_unsigned();
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    } else if (name == "backends") {
      if (v.is_object()) {
        t.backends = &v.as_object();
      } else if (!v.is_null()) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!has_schema) return std::nullopt;
  return t;
}

// ---- diagnosis --------------------------------------------------------------

bool is_whole_u64(const Json& v) noexcept {
  return v.is_number() && v.as_number().kind() == core::json::Number::Kind::Unsigned;
}

// Why the strict reading refused the document: the first member, in byte
// order of names, that breaks its rule.
[[nodiscard]] ConfigError diagnose(const std::optional<document::Document>& doc) {
  if (!doc || !doc->value.is_object()) return ConfigError{ConfigError::Kind::NotClosedJson};
  const core::json::Object& object = doc->value.as_object();
  if (doc->value.member("schema") == nullptr) return ConfigError{ConfigError::Kind::Schema};
  std::vector<const core::json::Member*> members;
  for (const auto& m : object) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const core::json::Member* m : members) {
    const std::string& name = m->first;
    const Json& v = m->second;
    if (name == "backend") {
      if (!v.is_null() && !v.is_string()) return ConfigError{ConfigError::Kind::BackendType};
    } else if (name == "backends") {
      if (!v.is_null() && !v.is_object()) return ConfigError{ConfigError::Kind::BackendsType};
    } else if (name == "cache") {
      if (!v.is_null() && !v.is_bool()) return ConfigError{ConfigError::Kind::CacheType};
    } else if (name == "cache_bytes") {
      if (!v.is_null() && !is_whole_u64(v)) return ConfigError{ConfigError::Kind::CacheBytes};
    } else if (name == "model") {
      if (!v.is_null() && !v.is_string()) return ConfigError{ConfigError::Kind::ModelType};
    } else if (name == "schema") {
      if (!v.is_string()) return ConfigError{ConfigError::Kind::Schema};
    } else if (name == "url") {
      if (!v.is_null() && !v.is_string()) return ConfigError{ConfigError::Kind::UrlType};
    } else if (name == "usd_per_million_input" || name == "usd_per_million_output") {
      if (!v.is_string()) return ConfigError{ConfigError::Kind::Prices};
    } else {
      return ConfigError{ConfigError::Kind::UnknownField};
    }
  }
  return ConfigError{ConfigError::Kind::NotClosedJson};
}

// ---- checks of the typed record -------------------------------------------------

[[nodiscard]] std::expected<std::optional<Prices>, ConfigError> read_prices(const Json& document) {
  // A null price counts as given, so that it is refused rather than ignored.
  const Json* input = document.member("usd_per_million_input");
  const Json* output = document.member("usd_per_million_output");
  if (input == nullptr && output == nullptr) return std::optional<Prices>();
  if (input == nullptr || output == nullptr) {
    return std::unexpected(ConfigError{ConfigError::Kind::PricesPair});
  }
  if (!input->is_string() || !output->is_string()) {
    return std::unexpected(ConfigError{ConfigError::Kind::Prices});
  }
  const auto in = core::price::decimal_micro(input->as_string());
  if (!in) return std::unexpected(ConfigError{ConfigError::Kind::Prices});
  const auto out = core::price::decimal_micro(output->as_string());
  if (!out) return std::unexpected(ConfigError{ConfigError::Kind::Prices});
  return std::optional<Prices>(Prices{*in, *out});
}

}  // namespace

EnvironmentSource replace_environment(EnvironmentSource source) {
  std::shared_ptr<const EnvironmentSource> next;
  if (source) next = std::make_shared<const EnvironmentSource>(std::move(source));
  std::shared_ptr<const EnvironmentSource> previous;
  {
    std::lock_guard lock(environment_mutex);
    previous = std::exchange(environment_source, next);
  }
  // Copied and dropped outside the mutex: a source's copy or destruction is
  // the caller's code and may take its time.
  return previous ? *previous : EnvironmentSource();
}

std::optional<std::string> raw_variable(const std::string& name) { return read_raw(name); }

std::optional<std::string> variable(const std::string& name) {
  std::optional<std::string> value = read_raw(name);
  if (!value || !core::utf8::is_valid(*value) || core::text::is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> path() {
  return under_home("Library/Application Support/velquorin/config.json");
}

std::optional<std::filesystem::path> cache_path() { return under_home("Library/Caches/velquorin"); }

std::optional<std::filesystem::path> usage_path() {
  return under_home("Library/Application Support/velquorin/usage");
}

std::expected<Config, ConfigError> Config::read(const std::optional<std::filesystem::path>& path) {
  if (!path) return Config{};
  auto file = read_file(*path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return Config{};
  const core::os::RegularFile& contents = **file;

  const std::optional<document::Document> doc = document::read(contents.bytes);
  std::optional<Typed> typed;
  if (doc) typed = read_typed(*doc);
  if (!typed) return std::unexpected(diagnose(doc));
  Config& config = typed->config;

  if (config.schema != kSchema) return std::unexpected(ConfigError{ConfigError::Kind::Schema});
  if (config.model && core::text::is_blank(*config.model)) {
    return std::unexpected(ConfigError{ConfigError::Kind::ModelBlank});
  }
  if (config.cache_bytes && *config.cache_bytes == 0) {
    return std::unexpected(ConfigError{ConfigError::Kind::CacheBytes});
  }
  // Any valid model will do: the address is only being checked.
  if (config.url &&
      !core::backend::Backend::resolve(*config.url, std::nullopt, core::backend::kDefaultModel)) {
    return std::unexpected(ConfigError{ConfigError::Kind::UrlUnsafe});
  }
  auto prices = read_prices(doc->value);
  if (!prices) return std::unexpected(prices.error());
  config.prices = *prices;
  auto entries = backends::read(config.backend, typed->backends);
  if (!entries) return std::unexpected(entries.error());
  config.backends = *std::move(entries);

  // Whoever can write this file decides where API keys are sent: entries
  // and the default address or backend name are trusted only from a file
  // that no other user can change.
  config.writable_by_others = core::os::writable_by_others(contents.status);
  if (config.writable_by_others) {
    if (!config.backends.empty()) {
      return std::unexpected(ConfigError{ConfigError::Kind::WritableBackends});
    }
    if (config.url || config.backend) {
      return std::unexpected(ConfigError{ConfigError::Kind::WritableAddress});
    }
  }
  return std::move(config);
}

}  // namespace velquorin::config
