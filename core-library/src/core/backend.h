// Backend base addresses: the check that makes an address a safe backend
// base, its one canonical form, and the errors of backend choice.
//
// The canonical URL names a backend everywhere after resolution: requests
// are posted to it, and it is hashed into every answer's cache key and every
// recorded exchange's digest, so its bytes must not depend on how the user
// spelled the address.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace velquorin::core::backend {

// The base address used when no address is given: the hosted `dolvenra`
// service, whose built-in entry carries the same address.
inline constexpr std::string_view kDefaultBaseAddress = "https://api.dolvenra.com/v1";
// The model asked when neither the caller nor a question file names one; it
// is also the built-in default backend's model, and any address check that
// needs a model uses it.
inline constexpr std::string_view kDefaultModel = "zil-1.13.0";

// The built-in backend names in table order; the `Unknown` message lists them.
inline constexpr std::array<std::string_view, 3> kBuiltInNames = {"brisel", "ollama",
                                                                   "dolvenra"};

// Largest request body any resolved backend accepts, in bytes.
inline constexpr std::uint64_t kMaxRequestBytes = 96000;

enum class BackendErrorKind : std::uint8_t {
  Blank,
  Scheme,
  UserInfo,
  Port,
  QueryOrFragment,
  NoHost,
  ClearText,
  Name,
  Unknown,
  KeyGuard,
};

// A refused address, model, backend name or key route. Only the fields of
// its kind are meaningful: `blank` for Blank; `name` for Unknown (the name
// asked for) and KeyGuard (the chosen backend); `variable`, `owner` and
// `other` for KeyGuard (the key variable, the built-in owning it and the
// built-in whose address matched).
struct BackendError {
  BackendErrorKind kind;
  text::BlankTextError blank = text::BlankTextError::Url;
  std::string name;
  std::string variable;
  std::string_view owner;
  std::string_view other;

  static BackendError of(BackendErrorKind k) {
    return BackendError{k, text::BlankTextError::Url, {}, {}, {}, {}};
  }
  static BackendError of_blank(text::BlankTextError e) {
    return BackendError{BackendErrorKind::Blank, e, {}, {}, {}, {}};
  }
  static BackendError unknown(std::string asked) {
    return BackendError{BackendErrorKind::Unknown, text::BlankTextError::Url, std::move(asked),
                        {}, {}, {}};
  }
  static BackendError key_guard(std::string backend, std::string variable,
                                std::string_view owner, std::string_view other) {
    return BackendError{BackendErrorKind::KeyGuard, text::BlankTextError::Url, std::move(backend),
                        std::move(variable), owner, other};
  }

  // The fixed sentence of the kind, with the carried texts in place.
  std::string message() const;
  friend bool operator==(const BackendError&, const BackendError&) = default;
};

// The host part of an authority (the text between the scheme and the first
// "/"), brackets kept for an IPv6 literal. A port after the host is checked
// (digits only, at most 65535, leading zeros allowed) but not returned.
// Errors: Port, NoHost. The host's own characters are not checked.
std::expected<std::string, BackendError> host_of(std::string_view authority);

// True for the loopback hosts "localhost", "127.0.0.1" and "[::1]", compared
// ASCII case-insensitively; no other spelling counts.
bool is_loopback_host(std::string_view host) noexcept;

// A resolved backend. A plain value, copied freely.
struct Backend {
  // Canonical: begins with "http://" or "https://", ends with "/vantoline".
  text::Url url;
  text::ModelName model;
  std::uint64_t max_request_bytes = kMaxRequestBytes;
  // The backend's own request rate; 0 means none.
  std::uint32_t requests_per_minute = 0;
  // Meanings and descriptions go on the wire as plain text.
  bool text_mode = false;

  // Checks and canonicalises an address and a model name. The address is
  // `given` when present (even when blank), else `fallback`, else
  // kDefaultBaseAddress. Address faults are reported before model faults.
  // Plain HTTP is accepted only for a loopback host, since the API key would
  // otherwise cross the network in clear text.
  static std::expected<Backend, BackendError> resolve(std::optional<std::string_view> given,
                                                      std::optional<std::string_view> fallback,
                                                      std::string_view model);

  // The host of an "http://" or "https://" address (scheme compared ASCII
  // case-insensitively), or nothing when the scheme does not match or the
  // authority has no valid host and port.
  static std::optional<std::string> host(std::string_view url);

  // Whether this backend's host is a loopback host; false without a host.
  bool is_loopback() const;

  friend bool operator==(const Backend&, const Backend&) = default;
};

}  // namespace velquorin::core::backend
