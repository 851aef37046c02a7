// The engine builder: configuration file, environment, setters, and the
// resolution of the settings into what the engine is made of.
#include "public/settings.h"

#include <ostream>
#include <utility>

#include "config/error.h"
#include "core/ascii.h"
#include "core/os.h"
#include "core/utf8.h"
#include "engine/backoff.h"
#include "engine/roots.h"
#include "engine/send_budget.h"

namespace velquorin::public_::settings {

namespace {

using error::Error;
using error::Kind;

// Profile files share the question files' limit, so a huge file or a device
// cannot exhaust or hang a build.
constexpr std::size_t kMaxProfileBytes = 1024 * 1024;

// The folder's components without empty ones, so "x" and "x/" compare equal.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Compares names component by component and never touches the file system, so "./x" and "x" differ
// and links are not followed.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// Every backend refusal in resolve passes through here and becomes a usage error with the
// backend's message unchanged.
[[nodiscard]] Error backend_refusal(const core::backend::BackendError& e) {
  return Error::usage(e.message());
}

// Both sides: a key smuggled in as percent-escapes reaches logs and proxies
// in its decoded form too.
bool address_holds_key(std::string_view address, std::string_view key) {
  // Without this check, an empty key would be found at position 0 of every address, so a blank key
  // is never reported as held.
  if (core::text::is_blank(key)) return false;
  if (address.find(key) != std::string_view::npos) return true;
  // For example, a key "ab" written as "%61%62" is missed by the raw search but found once the
  // address is decoded.
  return core::backend::named::percent_decoded(address).find(key) != std::string::npos;
}

}  // namespace

// Ignores the value, so logging a Secret, or a KeyMap holding one, never shows a key.
std::ostream& operator<<(std::ostream& out, const Secret&) { return out << "Secret(redacted)"; }

std::expected<std::optional<std::string>, Error> variable(const std::string& name) {
  std::optional<std::string> value = config::raw_variable(name);
  if (!value) return std::nullopt;
  // Validity is checked before blankness, so a non-UTF-8 value is an error even if it would
  // otherwise count as blank.
  if (!core::utf8::is_valid(*value)) return std::unexpected(Error::usage(name + " is not valid UTF-8"));
  if (core::text::is_blank(*value)) return std::nullopt;
  return value;
}

std::expected<std::filesystem::path, Error> folder(std::filesystem::path path,
                                                   std::string_view message) {
  // Only emptiness is checked; the path is neither normalised nor tested for existence.
  if (path.empty()) return std::unexpected(Error::usage(std::string(message)));
  return path;
}

namespace environment {

std::expected<KeyMap, Error> keys(const config::Config& config) {
  KeyMap map;
  auto own = variable(std::string(core::backend::named::kDefaultKeyVariable));
  // The default key variable is the only one whose failure is returned; the loop below passes over
  // bad values.
  if (!own) return std::unexpected(std::move(own.error()));
  if (*own) map.emplace(std::string(core::backend::named::kDefaultKeyVariable), Secret(std::move(**own)));
  std::vector<std::string> names;
  for (const auto& row : core::backend::named::built_ins()) {
    names.insert(names.end(), row.keys.begin(), row.keys.end());
  }
  for (const auto& row : config.backends) names.insert(names.end(), row.keys.begin(), row.keys.end());
  for (const std::string& name : names) {
    // A name listed by several backends is read once, and the first entry wins, including the
    // default variable if a backend lists it again.
    if (map.contains(name)) continue;
    // Another backend's variable that is not UTF-8 cannot be this engine's
    // key unless that backend is chosen; passing it over keeps a stray
    // variable from breaking every engine.
    auto value = variable(name);
    if (value && *value) map.emplace(name, Secret(std::move(**value)));
  }
  return map;
}

}  // namespace environment

std::expected<EngineBuilder, Error> EngineBuilder::from_env() {
  auto config = config::Config::read(config::path());
  // The configuration is read first, so a bad configuration file is reported before any
  // environment variable.
  if (!config) return std::unexpected(Error::from(config.error()));
  auto cache = variable("VELQUORIN_CACHE");
  if (!cache) return std::unexpected(std::move(cache.error()));

  EngineBuilder b;
  b.prices_ = config->prices;
  // default_folder is true when VELQUORIN_CACHE is unset or blank. The cache then falls back to
  // config::cache_path, which may itself be absent; resolve fails on that only if the default
  // cache is used and caching is on.
  b.seeded_.default_folder = !cache->has_value();
  b.seeded_.cache = *cache ? std::optional<std::filesystem::path>(**cache) : config::cache_path();
  b.seeded_.usage = config::usage_path();
  b.seeded_.cache_on = config->cache.value_or(true);

  auto url = variable("VELQUORIN_BASE_URL");
  if (!url) return std::unexpected(std::move(url.error()));
  if (*url) {
    // Resolved only to validate the address; the result is discarded and the raw text is kept, so
    // resolve resolves it again with the real model.
    auto checked = core::backend::Backend::resolve(**url, std::nullopt, kDefaultModel);
    if (!checked) return std::unexpected(Error::usage("VELQUORIN_BASE_URL: " + checked.error().message()));
  }
  auto named = variable("VELQUORIN_BACKEND");
  if (!named) return std::unexpected(std::move(named.error()));

  b.captured_.configured = config->backends;
  b.captured_.env_url = std::move(*url);
  b.captured_.env_backend = std::move(*named);
  b.captured_.config_url = config->url;
  b.captured_.config_backend = config->backend;
  // Read after the configuration, because configured backends name further key variables.
  auto keys = environment::keys(*config);
  if (!keys) return std::unexpected(std::move(keys.error()));
  b.captured_.keys = std::move(*keys);

  auto bundle = variable("VELQUORIN_CA_BUNDLE");
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  // The bundle path and the batch text are kept unparsed. The bundle is read in resolve, and a bad
  // VELQUORIN_BATCH is reported only there, unless batch() has cleared it.
  b.ca_bundle_ = std::move(*bundle);
  auto batch = variable("VELQUORIN_BATCH");
  if (!batch) return std::unexpected(std::move(batch.error()));
  b.batch_text_ = std::move(*batch);

  auto rate_text = variable("VELQUORIN_REQUESTS_PER_MINUTE");
  if (!rate_text) return std::unexpected(std::move(rate_text.error()));
  auto rate = velquorin::engine::backoff::per_minute(
      *rate_text ? std::optional<std::string_view>(**rate_text) : std::nullopt);
  if (!rate) return std::unexpected(Error::from(rate.error()));
  // An unset rate becomes 0, the same value the builder starts with.
  b.per_minute_ = rate->value_or(0);

  auto tokens_text = variable("VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL");
  if (!tokens_text) return std::unexpected(std::move(tokens_text.error()));
  auto tokens = velquorin::engine::send_budget::estimated_total(
      *tokens_text ? std::optional<std::string_view>(**tokens_text) : std::nullopt);
  if (!tokens) return std::unexpected(Error::from(tokens.error()));
  b.estimated_total_ = *tokens;

  if (config->model) {
    auto model = core::text::ModelName::make(*config->model);
    if (!model) return std::unexpected(Error::usage(model.error().message()));
    b.captured_.config_model = std::move(*model);
  }

  auto bytes_text = variable("VELQUORIN_MAX_REQUEST_BYTES");
  if (!bytes_text) return std::unexpected(std::move(bytes_text.error()));
  if (*bytes_text) {
    // Refuses a non-number and 0. Because this is the last step, returning through the setter
    // leaves every earlier field already filled.
    const auto bytes = core::ascii::parse_u64(**bytes_text);
    if (!bytes || *bytes == 0) {
      return std::unexpected(Error::usage("VELQUORIN_MAX_REQUEST_BYTES takes a whole number of at least 1"));
    }
    return std::move(b).max_request_bytes(*bytes);
  }
  return b;
}

std::expected<EngineBuilder, Error> EngineBuilder::max_requests(std::optional<std::uint64_t> limit) && {
  // An absent limit clears an earlier one, while 0 is refused rather than read as no limit.
  if (limit && *limit == 0) return std::unexpected(Error::usage("a request limit is a whole number of 1 or more"));
  max_requests_ = limit;
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::max_request_bytes(std::uint64_t bytes) && {
  if (bytes == 0) return std::unexpected(Error::usage("max_request_bytes is a whole number of at least 1"));
  max_request_bytes_ = bytes;
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::timeout(std::chrono::nanoseconds timeout) && {
  // For example, 0 ns is refused, exactly 86400 s is accepted and 86400 s plus 1 ns is refused.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(Error::usage("a timeout is a time above zero"));
  }
  if (timeout > kLongestTimeout) return std::unexpected(Error::usage("a timeout is at most 86400 seconds"));
  timeout_ = timeout;
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::throttle(std::uint8_t width) && {
  // The parameter type allows 0 to 255, so this check is what keeps the width within 1 through 32.
  if (width < 1 || width > 32) {
    return std::unexpected(Error::usage("a throttle is a whole number from 1 through 32"));
  }
  throttle_ = width;
  return std::move(*this);
}

EngineBuilder EngineBuilder::batch(core::batch::Setting batch) && {
  batch_ = batch;
  // Drops the environment's text so a bad VELQUORIN_BATCH can no longer fail resolve once a
  // setting is given.
  batch_text_.reset();
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::model(std::string_view name) && {
  auto model = core::text::ModelName::make(name);
  if (!model) return std::unexpected(Error::usage(model.error().message()));
  model_ = std::move(*model);
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::base_url(std::string_view url) && {
  // Checked with the default model and then stored as raw text; resolve lists it as the first
  // candidate.
  auto checked = core::backend::Backend::resolve(url, std::nullopt, kDefaultModel);
  if (!checked) return std::unexpected(backend_refusal(checked.error()));
  base_url_ = std::string(url);
  return std::move(*this);
}

EngineBuilder EngineBuilder::default_cache() && {
  // A later cache call replaces an earlier one; default_cache restores the starting choice.
  cache_ = DefaultCache{};
  return std::move(*this);
}

EngineBuilder EngineBuilder::no_cache() && {
  cache_ = NoCache{};
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::record(std::filesystem::path path) && {
  auto checked = folder(std::move(path), "a recording folder is a path, not empty");
  if (!checked) return std::unexpected(std::move(checked.error()));
  // record and replay are stored separately, and resolve checks whether they agree and whether
  // they clash with cache_at.
  record_ = std::move(*checked);
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::replay(std::filesystem::path path) && {
  auto checked = folder(std::move(path), "a recording folder is a path, not empty");
  if (!checked) return std::unexpected(std::move(checked.error()));
  replay_ = std::move(*checked);
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::profile(std::filesystem::path file) && {
  auto checked = folder(std::move(file), "a profile file is a path, not empty");
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Stores only the path; the file is read in step 8 of resolve. A later profile call replaces an
  // earlier one.
  profile_ = Profile(std::move(*checked));
  return std::move(*this);
}

EngineBuilder EngineBuilder::profile(core::backend_profile::BackendProfile profile) && {
  profile_ = Profile(std::move(profile));
  return std::move(*this);
}

std::expected<EngineBuilder, Error> EngineBuilder::cache_at(std::filesystem::path path) && {
  auto checked = folder(std::move(path), "a cache folder is a path, not empty");
  if (!checked) return std::unexpected(std::move(checked.error()));
  // A clash with record or replay is reported only in resolve.
  cache_ = CacheAt{std::move(*checked)};
  return std::move(*this);
}

std::expected<Resolved, Error> EngineBuilder::resolve() && {
  // 1. Batch.
  std::optional<core::batch::Setting> batch = batch_;
  // batch_ from the setter wins; the text is read only when no setter was used. "max" is matched
  // exactly, and a parse failure and an of_count refusal give the same message.
  if (!batch && batch_text_) {
    if (*batch_text_ == "max") {
      batch = core::batch::Setting::max();
    } else {
      const auto count = core::ascii::parse_u64(*batch_text_);
      batch = count ? core::batch::Setting::of_count(*count) : std::nullopt;
      if (!batch) return std::unexpected(Error::usage("VELQUORIN_BATCH takes max or a whole number of at least 1"));
    }
  }

  // 2 and 3. Backend choice and resolution.
  const std::vector<core::backend::named::Candidate> candidates = {
      {std::nullopt, base_url_},
      {captured_.env_backend, captured_.env_url},
      {captured_.config_backend, captured_.config_url},
  };
  // The candidates run setter, then environment, then configuration, matching the layering in the
  // header; choose also gets the configured named backends.
  auto choice = core::backend::named::choose(candidates, captured_.configured);
  if (!choice) return std::unexpected(backend_refusal(choice.error()));
  // A model given to the setter is passed as chosen; otherwise the backend falls back on the
  // configured model, or on kDefaultModel when there is none.
  const std::string fallback_model =
      captured_.config_model ? captured_.config_model->text() : std::string(kDefaultModel);
  auto backend = choice->backend(
      model_ ? std::optional<std::string_view>(model_->text()) : std::nullopt, fallback_model);
  if (!backend) return std::unexpected(backend_refusal(backend.error()));
  // The builder's request size limit always replaces whatever the backend came with.
  backend->max_request_bytes = max_request_bytes_;
  Resolved r(std::move(*backend));
  r.batch = batch;

  // 4. Key guard.
  if (auto guarded = choice->guard(r.backend); !guarded) {
    return std::unexpected(backend_refusal(guarded.error()));
  }

  // 5. Key.
  std::optional<Secret> key;
  // The first listed variable that is present supplies the key. If the choice lists A then B and
  // only B is set, B's key is used.
  for (const std::string& name : choice->keys()) {
    if (auto it = captured_.keys.find(name); it != captured_.keys.end()) {
      key = it->second;
      break;
    }
  }
  // The NoKey report always names the first listed variable, or the default one, whichever
  // variable was actually looked up.
  r.key_variable = choice->named && !choice->named->keys.empty()
                       ? choice->named->keys.front()
                       : std::string(core::backend::named::kDefaultKeyVariable);

  // 6. Key in the address. The message never quotes the key.
  if (key && address_holds_key(r.backend.url.text(), key->reveal())) {
    return std::unexpected(
        Error::usage("the backend address contains the API key; keep the key out of the address"));
  }

  // 7. Trust roots.
  if (ca_bundle_) {
    auto bundle = velquorin::engine::roots::read(*ca_bundle_);
    if (!bundle) return std::unexpected(Error::from(bundle.error()));
    auto roots = velquorin::engine::http::Roots::decode(bundle->bytes, bundle->count);
    if (!roots) return std::unexpected(Error::from(roots.error()));
    r.roots = std::move(*roots);
  }

  // 8. Backend profile.
  if (profile_) {
    if (const auto* parsed = std::get_if<core::backend_profile::BackendProfile>(&*profile_)) {
      r.profile = *parsed;
    } else {
      // A path is read now, capped at kMaxProfileBytes. A read failure and invalid UTF-8 share one
      // Local message, and a parse failure is prefixed with the file wording.
      auto file = core::os::read_regular_file(std::get<std::filesystem::path>(*profile_), kMaxProfileBytes);
      if (!file || !core::utf8::is_valid(file->bytes)) {
        return std::unexpected(Error::of(Kind::Local, "the profile file could not be read"));
      }
      auto parsed_file = core::backend_profile::BackendProfile::parse(file->bytes);
      if (!parsed_file) {
        return std::unexpected(Error::of(Kind::Local, "the profile file " + parsed_file.error().message()));
      }
      r.profile = std::move(*parsed_file);
    }
  }

  // 9. Answer folders.
  const bool cache_at = std::holds_alternative<CacheAt>(cache_);
  if (record_ && replay_) {
    // Compared by components, so "x" and "x/" count as the same folder.
    if (!same_folder(*record_, *replay_)) {
      return std::unexpected(Error::usage("record and replay name two different folders, and one engine keeps one"));
    }
    if (cache_at) {
      return std::unexpected(
          Error::usage("a cache folder is record and replay on one folder, so it stands beside neither"));
    }
    r.folders.write = record_;
    r.folders.read = replay_;
  } else if (record_ || replay_) {
    if (cache_at) {
      return std::unexpected(
          Error::usage("a cache folder is record and replay on one folder, so it stands beside neither"));
    }
    r.folders.write = record_;
    r.folders.read = replay_;
  } else if (const auto* at = std::get_if<CacheAt>(&cache_)) {
    r.folders = Folders{at->folder, at->folder, true, false};
  } else if (std::holds_alternative<DefaultCache>(cache_)) {
    if (!seeded_.default_folder) {
      // VELQUORIN_CACHE was set, so its folder is used even if the configuration turns caching
      // off. It is not marked private, so the store skips the owner and mode check.
      r.folders = Folders{seeded_.cache, seeded_.cache, true, false};
    } else if (seeded_.cache_on) {
      if (!seeded_.cache) {
        return std::unexpected(
            Error::usage("no default cache folder is available; set VELQUORIN_CACHE or use no_cache"));
      }
      r.folders = Folders{seeded_.cache, seeded_.cache, true, true};
    }
  }

  // 10. Key source: immutable, shared with the worker threads.
  r.key_source =
      [key,
       where = r.key_variable]() -> std::expected<std::string, velquorin::engine::error::Error> {
    // A missing key does not fail resolve; it is reported only when a request asks for the key.
    if (!key)
      return std::unexpected(
          velquorin::engine::error::Error(velquorin::engine::error::NoKey{where}));
    return key->reveal();
  };

  // 11. Usage counters: the facade makes them per process from this folder
  // (a forked child must not share its parent's), reading nothing yet.
  r.usage_folder = seeded_.usage;

  r.timeout = timeout_;
  // Fixed at one second; no setter or variable changes it.
  r.backoff_base = std::chrono::seconds(1);
  r.max_retries = retries_;
  r.requests_per_minute = per_minute_;
  r.throttle = throttle_;
  r.max_requests = max_requests_;
  r.max_requests_total = max_requests_total_;
  r.max_estimated_input_tokens = estimated_total_;
  r.prices = prices_;
  return r;
}

std::expected<public_::engine::Engine, Error> EngineBuilder::build() && {
  // On failure the resolve error is returned unchanged; nothing is built.
  auto r = std::move(*this).resolve();
  if (!r) return std::unexpected(std::move(r.error()));
  const Folders& f = r->folders;
  // send_budget is left absent here, because the spending limits reach the engine separately
  // through from_settings below.
  velquorin::engine::facade::Settings settings{
      .profile = r->profile,
      .send_budget = std::nullopt,
      .backend = std::move(r->backend),
      .storage = velquorin::engine::facade::Storage{.write = f.write,
                                                    .read = f.read,
                                                    .no_replay = false,
                                                    .private_check = f.private_folder},
      .count_cache_answers = true,
      .usage_folder = r->usage_folder,
      .timeout = r->timeout,
      .backoff_base = r->backoff_base,
      .key_source =
          std::make_shared<const velquorin::engine::facade::KeySource>(std::move(r->key_source)),
      .max_retries = r->max_retries,
      .rate = r->requests_per_minute,
      .throttle = r->throttle};
  std::optional<results::call::Prices> prices;
  // Converts the configuration's prices, copying only input and output.
  if (r->prices) prices = results::call::Prices{r->prices->input, r->prices->output};
  return public_::engine::Engine::from_settings(
      std::move(settings), std::move(r->roots), r->max_requests, r->batch, prices,
      std::move(r->profile),
      public_::engine::SpendingLimits{.total_requests = r->max_requests_total,
                                      .estimated_input_tokens = r->max_estimated_input_tokens});
}

}  // namespace velquorin::public_::settings
