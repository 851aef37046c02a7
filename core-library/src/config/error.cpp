// The fixed sentences of configuration faults.
#include "config/error.h"

#include <utility>

namespace velquorin::config::error {

// Maps each configuration fault kind to its one fixed English sentence, and ConfigError::message
// copies that sentence into an owned string. The sentences are string literals with static
// storage, so the returned views never dangle and the function allocates nothing. Several
// sentences list field names or numeric bounds, so they must be kept in step with whatever checks
// report these kinds.
std::string_view message(ConfigError::Kind kind) noexcept {
  // There is no default case, so switch warnings can flag a kind added to the enum without a
  // sentence here.
  switch (kind) {
    case ConfigError::Kind::CouldNotRead:
      return "the configuration file could not be read";
    case ConfigError::Kind::NotClosedJson:
      return "the configuration file is not valid closed JSON";
    // The two permission faults differ only in which fields are refused: `backends` here, `url`
    // and `backend` in the next case.
    case ConfigError::Kind::WritableBackends:
      return "the configuration file is writable by another user, so its `backends` are refused; "
             "keep it writable by its owner alone";
    case ConfigError::Kind::WritableAddress:
      return "the configuration file is writable by another user, so its `url` and `backend` are "
             "refused; keep it writable by its owner alone";
    // This sentence lists every top-level field by name, so a field added to or dropped from the
    // file must be changed here too.
    case ConfigError::Kind::UnknownField:
      return "the configuration file holds a field other than `schema`, `url`, `model`, `cache`, "
             "`cache_bytes`, `usd_per_million_input`, `usd_per_million_output`, `backend`, and "
             "`backends`";
    case ConfigError::Kind::Schema:
      return "configuration field `schema` must be `velquorin.config/1`";
    case ConfigError::Kind::BackendType:
      return "configuration field `backend` must be a string";
    case ConfigError::Kind::BackendsType:
      return "configuration field `backends` must be an object";
    case ConfigError::Kind::CacheType:
      return "configuration field `cache` must be true or false";
    case ConfigError::Kind::CacheBytes:
      // Zero is refused: the range starts at one.
      return "configuration field `cache_bytes` must be a whole number greater than zero";
    case ConfigError::Kind::ModelType:
      return "configuration field `model` must be a string";
    case ConfigError::Kind::ModelBlank:
      return "configuration field `model` must not be blank";
    case ConfigError::Kind::UrlType:
      return "configuration field `url` must be a string";
    case ConfigError::Kind::UrlUnsafe:
      return "configuration field `url` must be a safe backend base";
    case ConfigError::Kind::PricesPair:
      return "configuration prices require both input and output fields";
    // Both prices share one rule: a decimal string from 0 through 1000000 with no more than six
    // digits after the point.
    case ConfigError::Kind::Prices:
      return "configuration prices are two decimal strings from 0 through 1000000 with at most "
             "six fractional digits";
    case ConfigError::Kind::BackendName:
      return "configuration field `backend` must name a built-in backend or an entry of "
             "`backends`";
    case ConfigError::Kind::BuiltInEntry:
      return "a configuration entry for a built-in backend holds `requests_per_minute` and "
             "nothing else";
    // The bounds 1 and 60000 are inclusive.
    case ConfigError::Kind::EntryRate:
      return "configuration backend field `requests_per_minute` must be a whole number from 1 to "
             "60000";
    // A name of 33 characters or one holding a capital letter fails this rule.
    case ConfigError::Kind::EntryName:
      return "configuration field `backends` holds a name that is not 1 to 32 lowercase letters, "
             "digits, and hyphens";
    case ConfigError::Kind::EntryTypes:
      return "configuration backend entries are objects whose `url`, `key_env`, and `model` are "
             "strings";
    case ConfigError::Kind::EntryNeeds:
      return "configuration backend entries need `url`, `key_env`, and `model`";
    case ConfigError::Kind::EntryMembers:
      return "configuration backend entries hold only `url`, `key_env`, `model`, and "
             "`requests_per_minute`";
    case ConfigError::Kind::EntryUrl:
      return "configuration backend field `url` must be a safe backend base";
    case ConfigError::Kind::EntryKeyEnv:
      return "configuration backend field `key_env` names an environment variable: a capital "
             "letter or underscore, then capital letters, digits, and underscores";
    case ConfigError::Kind::EntryModel:
      return "configuration backend field `model` must be a model name, not blank";
  }
  // Reached only if `kind` holds a value outside the enumerators, such as one cast from an
  // arbitrary byte; every listed kind returns above.
  std::unreachable();
}

// Copies the static sentence so that the error's message has the same owning type as the other
// module errors.
std::string ConfigError::message() const { return std::string(error::message(value)); }

}  // namespace velquorin::config::error
