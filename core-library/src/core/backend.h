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
#include <utility>
#include <variant>

#include "core/error_shape.h"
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

// A refused address, model, backend name or key route.
struct [[nodiscard]] BackendError {
  enum class Kind : std::uint8_t {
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
  // A blank or malformed address or model name.
  struct Blank {
    text::BlankTextError error;
    friend bool operator==(const Blank&, const Blank&) = default;
  };
  // A kind whose fixed sentence carries nothing.
  template <Kind>
  struct Plain {
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  using Scheme = Plain<Kind::Scheme>;
  using UserInfo = Plain<Kind::UserInfo>;
  using Port = Plain<Kind::Port>;
  using QueryOrFragment = Plain<Kind::QueryOrFragment>;
  using NoHost = Plain<Kind::NoHost>;
  using ClearText = Plain<Kind::ClearText>;
  using Name = Plain<Kind::Name>;
  // The backend name asked for.
  struct Unknown {
    std::string asked;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  // The chosen backend reads `variable`, the key of built-in `owner`, and its
  // address matched built-in `other`.
  struct KeyGuard {
    std::string backend;
    std::string variable;
    std::string_view owner;
    std::string_view other;
    friend bool operator==(const KeyGuard&, const KeyGuard&) = default;
  };
  using Value = std::variant<Blank, Scheme, UserInfo, Port, QueryOrFragment, NoHost, ClearText,
                             Name, Unknown, KeyGuard>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

  // One of the kinds that carry nothing (any other kind does not compile).
  template <Kind K>
  [[nodiscard]] static BackendError of() {
    return BackendError{Plain<K>{}};
  }
  [[nodiscard]] static BackendError of_blank(text::BlankTextError e) {
    return BackendError{Blank{e}};
  }
  [[nodiscard]] static BackendError unknown(std::string asked) {
    return BackendError{Unknown{std::move(asked)}};
  }
  [[nodiscard]] static BackendError key_guard(std::string backend, std::string variable,
                                              std::string_view owner, std::string_view other) {
    return BackendError{KeyGuard{std::move(backend), std::move(variable), owner, other}};
  }

  // The fixed sentence of the kind, with the carried texts in place.
  std::string message() const;
  friend bool operator==(const BackendError&, const BackendError&) = default;
};
static_assert(error_shape::ModuleError<BackendError>);
static_assert(error_shape::at_kind<BackendError, BackendError::Blank>(BackendError::Kind::Blank));
static_assert(error_shape::at_kind<BackendError, BackendError::Scheme>(BackendError::Kind::Scheme));
static_assert(error_shape::at_kind<BackendError, BackendError::UserInfo>(
    BackendError::Kind::UserInfo));
static_assert(error_shape::at_kind<BackendError, BackendError::Port>(BackendError::Kind::Port));
static_assert(error_shape::at_kind<BackendError, BackendError::QueryOrFragment>(
    BackendError::Kind::QueryOrFragment));
static_assert(error_shape::at_kind<BackendError, BackendError::NoHost>(BackendError::Kind::NoHost));
static_assert(error_shape::at_kind<BackendError, BackendError::ClearText>(
    BackendError::Kind::ClearText));
static_assert(error_shape::at_kind<BackendError, BackendError::Name>(BackendError::Kind::Name));
static_assert(error_shape::at_kind<BackendError, BackendError::Unknown>(
    BackendError::Kind::Unknown));
static_assert(error_shape::at_kind<BackendError, BackendError::KeyGuard>(
    BackendError::Kind::KeyGuard));

// The host part of an authority (the text between the scheme and the first
// "/"), brackets kept for an IPv6 literal. A port after the host is checked
// (digits only, at most 65535, leading zeros allowed) but not returned.
// Errors: Port, NoHost. The host's own characters are not checked.
[[nodiscard]] std::expected<std::string, BackendError> host_of(std::string_view authority);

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
  [[nodiscard]] static std::expected<Backend, BackendError> resolve(
      std::optional<std::string_view> given, std::optional<std::string_view> fallback,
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
