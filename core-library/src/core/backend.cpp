// Backend address checks and canonical form.
#include "core/backend.h"

#include <utility>

#include "core/ascii.h"

namespace velquorin::core::backend {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// The text after an "http://" or "https://" prefix, with the scheme as its
// lower-case literal; nothing for any other scheme.
std::optional<std::pair<std::string_view, std::string_view>> split_scheme(std::string_view s) {
  if (ascii::istarts_with(s, kHttp)) return std::pair{kHttp, s.substr(kHttp.size())};
  if (ascii::istarts_with(s, kHttps)) return std::pair{kHttps, s.substr(kHttps.size())};
  return std::nullopt;
}

std::string_view authority_of(std::string_view rest) noexcept {
  // The authority ends at the first '/'; without one, the whole rest is the authority.
  return rest.substr(0, rest.find('/'));
}

// For the three built-in names this gives "`brisel`, `ollama` and `dolvenra`", with " and " before
// the last name and ", " elsewhere.
std::string join_names() {
  std::string out;
  for (std::size_t i = 0; i < kBuiltInNames.size(); ++i) {
    if (i > 0) out.append(i + 1 == kBuiltInNames.size() ? " and " : ", ");
    out.push_back('`');
    out.append(kBuiltInNames[i]);
    out.push_back('`');
  }
  return out;
}

}  // namespace

// Every Kind has a case that returns. Blank reuses the carried text error's own message, and
// Unknown and KeyGuard splice their carried texts into a fixed sentence.
std::string BackendError::message() const {
  switch (kind()) {
    case Kind::Blank:
      return std::get<Blank>(value).error.message();
    case Kind::Scheme:
      return "a base address begins with `http://` or `https://`";
    case Kind::UserInfo:
      return "a base address carries no user information";
    case Kind::Port:
      return "a port is digits naming a number from 0 to 65535";
    case Kind::QueryOrFragment:
      return "a base address carries no query or fragment";
    case Kind::NoHost:
      return "a base address has a host";
    case Kind::ClearText:
      return "`http://` sends the key across the network in clear text, so it reaches "
             "localhost, 127.0.0.1, and [::1] alone";
    case Kind::Name:
      return "a backend name uses 1 to 32 lowercase letters, digits, and hyphens";
    case Kind::Unknown:
      return "unknown backend `" + std::get<Unknown>(value).asked +
             "`; the built-in backends are " + join_names() +
             ", and the configuration file may name more";
    case Kind::KeyGuard: {
      const auto& guard = std::get<KeyGuard>(value);
      return "backend `" + guard.backend + "` reads `" + guard.variable +
             "`, the key of backend `" + std::string(guard.owner) +
             "`, which never goes to the address of backend `" + std::string(guard.other) + "`";
    }
  }
  std::unreachable();
}

// A bracketed host runs through its ']'; any other host runs to the first ':'. Whatever follows
// the host must be nothing or ':' and a port. "[::1]:8080" gives "[::1]"; "[::1]x" and ":80" give
// NoHost; "h:" and "h:65536" give Port.
std::expected<std::string, BackendError> host_of(std::string_view authority) {
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(BackendError::of<BackendError::Kind::NoHost>());
    }
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::unexpected(BackendError::of<BackendError::Kind::NoHost>());
  }
  if (host.size() == authority.size()) return std::string(host);
  if (authority[host.size()] != ':') {
    return std::unexpected(BackendError::of<BackendError::Kind::NoHost>());
  }
  const std::string_view port = authority.substr(host.size() + 1);
  if (port.empty()) return std::unexpected(BackendError::of<BackendError::Kind::Port>());
  const std::optional<std::uint64_t> value = ascii::parse_u64(port);
  if (!value || *value > 65535) {
    return std::unexpected(BackendError::of<BackendError::Kind::Port>());
  }
  return std::string(host);
}

bool is_loopback_host(std::string_view host) noexcept {
  return ascii::iequals(host, "localhost") || ascii::iequals(host, "127.0.0.1") ||
         ascii::iequals(host, "[::1]");
}

std::expected<Backend, BackendError> Backend::resolve(std::optional<std::string_view> given,
                                                      std::optional<std::string_view> fallback,
                                                      std::string_view model) {
  // A present `given` wins even when it is blank, so a blank address is reported as an error
  // instead of falling back.
  const std::string_view picked = given ? *given : fallback ? *fallback : kDefaultBaseAddress;

  std::string_view address = text::trim(picked);
  if (address.empty()) {
    return std::unexpected(
        BackendError::of_blank(text::BlankTextError{text::BlankTextError::Kind::Url}));
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.empty()) return std::unexpected(BackendError::of<BackendError::Kind::Scheme>());

  const auto scheme = split_scheme(address);
  if (!scheme) return std::unexpected(BackendError::of<BackendError::Kind::Scheme>());
  const auto [literal, rest] = *scheme;

  const std::string_view authority = authority_of(rest);
  // The '@' is searched for only in the authority, so an '@' in the path is allowed.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(BackendError::of<BackendError::Kind::UserInfo>());
  }
  // '?' and '#' are searched for across the whole rest, path included.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(BackendError::of<BackendError::Kind::QueryOrFragment>());
  }
  auto host = host_of(authority);
  if (!host) return std::unexpected(std::move(host.error()));
  // Comparing with kHttp works because split_scheme returns that constant itself, whatever case
  // the user typed.
  if (literal == kHttp && !is_loopback_host(*host)) {
    return std::unexpected(BackendError::of<BackendError::Kind::ClearText>());
  }

  std::string canonical;
  // The host is a prefix of `rest` and is copied at its own length, so the literal, `rest` and the
  // 10 bytes of "/vantoline" are exactly the final size.
  canonical.reserve(literal.size() + rest.size() + 10);
  canonical.append(literal);
  // A bracketed host is copied unchanged, hex letters of the IPv6 literal included.
  if (host->front() == '[') {
    canonical.append(rest);
  } else {
    // Percent escapes keep the case of their hex digits; only the host's
    // ASCII letters are lowered, never the port or the path.
    const std::string& h = *host;
    // "Ex%4Ample.COM" becomes "ex%4Ample.com": at '%' with two hex digits after it, all three
    // bytes are copied and the index skips past them.
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (h[i] == '%' && i + 2 < h.size() && ascii::hex_value(h[i + 1]) >= 0 &&
          ascii::hex_value(h[i + 2]) >= 0) {
        canonical.append(h, i, 3);
        i += 2;
      } else {
        canonical.push_back(ascii::to_lower(h[i]));
      }
    }
    // After the host, the port and path are appended exactly as given.
    canonical.append(rest.substr(h.size()));
  }
  // Because trailing slashes were stripped, exactly one '/' precedes the suffix.
  canonical.append("/vantoline");

  // Failures from Url::make and ModelName::make both come back as Blank errors, and the model is
  // checked only once the address has passed.
  auto url = text::Url::make(std::move(canonical));
  if (!url) return std::unexpected(BackendError::of_blank(url.error()));
  auto name = text::ModelName::make(model);
  if (!name) return std::unexpected(BackendError::of_blank(name.error()));
  // A freshly resolved backend gets the default body limit, no request rate and text mode off.
  return Backend{std::move(*url), std::move(*name), kMaxRequestBytes, 0, false};
}

// Only the scheme prefix and host_of are applied here: no trimming, no slash stripping and no
// user-information or loopback check.
std::optional<std::string> Backend::host(std::string_view url) {
  const auto scheme = split_scheme(url);
  if (!scheme) return std::nullopt;
  auto h = host_of(authority_of(scheme->second));
  if (!h) return std::nullopt;
  return std::move(*h);
}

bool Backend::is_loopback() const {
  // The host is parsed again from the canonical URL text on each call.
  const auto h = host(url.text());
  return h && is_loopback_host(*h);
}

}  // namespace velquorin::core::backend
