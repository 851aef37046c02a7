// Backends chosen by name: the built-in table, the lookup of a name among
// configured and built-in entries, the choice among a caller's candidates,
// and the key guard that keeps a built-in service's API key away from the
// address of another built-in service.
//
// Everything here is plain data and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.h"

namespace velquorin::core::backend::named {

// The environment variable read for the key of a backend chosen by bare
// address, or of the default backend.
inline constexpr std::string_view kDefaultKeyVariable = "VELQUORIN_API_KEY";

// One backend entry: a built-in row or an entry of the configuration file.
struct Named {
  // 1 to 32 characters of "a" to "z", "0" to "9" and "-".
  std::string name;
  // The base address as written; resolved when the entry is used.
  std::string url;
  // The environment variables that may hold the API key, in order.
  std::vector<std::string> keys;
  // The default model name.
  std::string model;
  // 0 for none.
  std::uint32_t requests_per_minute = 0;
  // Copied into the resolved backend.
  bool text_mode = false;

  // The built-in row named exactly `name` (byte for byte), with no request
  // rate; nothing for any other name.
  static std::optional<Named> built_in(std::string_view name);

  friend bool operator==(const Named&, const Named&) = default;
};

// The name rule of built-in and configured backends alike: 1 to 32 bytes,
// each "a" to "z", "0" to "9" or "-".
bool is_backend_name(std::string_view name) noexcept;

// The built-in rows in table order.
std::vector<Named> built_ins();

// Looks a backend name up: the first configured entry of that name, else the
// built-in row. Errors: Name (the name breaks the name rule), Unknown.
[[nodiscard]] std::expected<Named, BackendError> find(std::string_view name,
                                                      std::span<const Named> configured);

// One way the caller may pick a backend: a name, an address, both or neither.
struct Candidate {
  std::optional<std::string> name;
  std::optional<std::string> url;
};

// The outcome of choose().
struct Choice {
  // False when no candidate had a name or an address.
  bool found = false;
  // The winning candidate's position in the caller's list (when found).
  std::size_t index = 0;
  // The configured entries that carry a built-in name and a request rate,
  // in configuration order: where a bare address finds its rate.
  std::vector<Named> configured;
  // The entry of the winning candidate's name; none for a bare address.
  std::optional<Named> named;
  // The winning candidate's address, which overrides the entry's address.
  std::optional<std::string> url;

  // Resolves the choice with the caller's model, else the entry's model (or
  // `default_model` without an entry). Without an entry the address is
  // `url`, else the default base address, and the rate comes from the first
  // `configured` entry that resolves to the same canonical URL. Errors: any
  // address or model fault of Backend::resolve.
  [[nodiscard]] std::expected<Backend, BackendError> backend(std::optional<std::string_view> model,
                                                             std::string_view default_model) const;

  // Refuses a built-in service's key variable on the way to the host of
  // another built-in service. Loopback built-ins never match, and a
  // built-in's own host never matches its own key. Errors: KeyGuard.
  [[nodiscard]] std::expected<void, BackendError> guard(const Backend& backend) const;

  // The variables to read the API key from: the entry's keys, or
  // VELQUORIN_API_KEY alone without an entry.
  std::vector<std::string> keys() const;
};

// The first candidate with a name decides (its lookup failure is the
// result); else the first with an address decides as a bare address; else
// nothing is found. Errors: Name, Unknown.
[[nodiscard]] std::expected<Choice, BackendError> choose(std::span<const Candidate> candidates,
                                                         std::span<const Named> configured);

// `text` with every well-formed percent-escape (a "%" and two hexadecimal
// digits of either case) replaced by its byte; other bytes are kept.
std::string percent_decoded(std::string_view text);

// A host in the form the key guard compares: percent-escapes decoded,
// invalid UTF-8 replaced by U+FFFD, ASCII letters lowered, trailing dots
// removed.
std::string comparable(std::string_view host);

}  // namespace velquorin::core::backend::named
