// The fixed sentences of configuration faults.
#include "config/error.h"

#include <utility>

namespace velquorin::config::error {

std::string_view message(ConfigError e) noexcept {
  switch (e) {
    case ConfigError::CouldNotRead:
      return "the configuration file could not be read";
    case ConfigError::NotClosedJson:
      return "the configuration file is not valid closed JSON";
    case ConfigError::WritableBackends:
      return "the configuration file is writable by another user, so its `backends` are refused; "
             "keep it writable by its owner alone";
    case ConfigError::WritableAddress:
      return "the configuration file is writable by another user, so its `url` and `backend` are "
             "refused; keep it writable by its owner alone";
    case ConfigError::UnknownField:
      return "the configuration file holds a field other than `schema`, `url`, `model`, `cache`, "
             "`cache_bytes`, `usd_per_million_input`, `usd_per_million_output`, `backend`, and "
             "`backends`";
    case ConfigError::Schema:
      return "configuration field `schema` must be `velquorin.config/1`";
    case ConfigError::BackendType:
      return "configuration field `backend` must be a string";
    case ConfigError::BackendsType:
      return "configuration field `backends` must be an object";
    case ConfigError::CacheType:
      return "configuration field `cache` must be true or false";
    case ConfigError::CacheBytes:
      return "configuration field `cache_bytes` must be a whole number greater than zero";
    case ConfigError::ModelType:
      return "configuration field `model` must be a string";
    case ConfigError::ModelBlank:
      return "configuration field `model` must not be blank";
    case ConfigError::UrlType:
      return "configuration field `url` must be a string";
    case ConfigError::UrlUnsafe:
      return "configuration field `url` must be a safe backend base";
    case ConfigError::PricesPair:
      return "configuration prices require both input and output fields";
    case ConfigError::Prices:
      return "configuration prices are two decimal strings from 0 through 1000000 with at most "
             "six fractional digits";
    case ConfigError::BackendName:
      return "configuration field `backend` must name a built-in backend or an entry of "
             "`backends`";
    case ConfigError::BuiltInEntry:
      return "a configuration entry for a built-in backend holds `requests_per_minute` and "
             "nothing else";
    case ConfigError::EntryRate:
      return "configuration backend field `requests_per_minute` must be a whole number from 1 to "
             "60000";
    case ConfigError::EntryName:
      return "configuration field `backends` holds a name that is not 1 to 32 lowercase letters, "
             "digits, and hyphens";
    case ConfigError::EntryTypes:
      return "configuration backend entries are objects whose `url`, `key_env`, and `model` are "
             "strings";
    case ConfigError::EntryNeeds:
      return "configuration backend entries need `url`, `key_env`, and `model`";
    case ConfigError::EntryMembers:
      return "configuration backend entries hold only `url`, `key_env`, `model`, and "
             "`requests_per_minute`";
    case ConfigError::EntryUrl:
      return "configuration backend field `url` must be a safe backend base";
    case ConfigError::EntryKeyEnv:
      return "configuration backend field `key_env` names an environment variable: a capital "
             "letter or underscore, then capital letters, digits, and underscores";
    case ConfigError::EntryModel:
      return "configuration backend field `model` must be a model name, not blank";
  }
  std::unreachable();
}

Kind kind(ConfigError e) noexcept {
  switch (e) {
    case ConfigError::CouldNotRead:
    case ConfigError::WritableAddress:
      return Kind::Local;
    case ConfigError::NotClosedJson:
    case ConfigError::WritableBackends:
    case ConfigError::UnknownField:
    case ConfigError::Schema:
    case ConfigError::BackendType:
    case ConfigError::BackendsType:
    case ConfigError::CacheType:
    case ConfigError::CacheBytes:
    case ConfigError::ModelType:
    case ConfigError::ModelBlank:
    case ConfigError::UrlType:
    case ConfigError::UrlUnsafe:
    case ConfigError::PricesPair:
    case ConfigError::Prices:
    case ConfigError::BackendName:
    case ConfigError::BuiltInEntry:
    case ConfigError::EntryRate:
    case ConfigError::EntryName:
    case ConfigError::EntryTypes:
    case ConfigError::EntryNeeds:
    case ConfigError::EntryMembers:
    case ConfigError::EntryUrl:
    case ConfigError::EntryKeyEnv:
    case ConfigError::EntryModel:
      return Kind::Usage;
  }
  std::unreachable();
}

}  // namespace velquorin::config::error
