// The CA bundle reader: file checks, then a scan of the PEM block structure.
#include "engine/roots.h"

#include <utility>

#include "core/os.h"

#include "core/ascii.h"

namespace velquorin::engine::roots {

std::string_view message(ReadError::Kind kind) noexcept {
  switch (kind) {
    case ReadError::Kind::NotAbsolute:
      return "VELQUORIN_CA_BUNDLE must name an absolute local file";
    case ReadError::Kind::Unreadable:
      return "VELQUORIN_CA_BUNDLE file could not be read";
    case ReadError::Kind::TooLarge:
      return "VELQUORIN_CA_BUNDLE exceeds 2 MiB";
    case ReadError::Kind::NotCertificate:
      return "VELQUORIN_CA_BUNDLE accepts only PEM CERTIFICATE blocks";
    case ReadError::Kind::NoCertificate:
      return "VELQUORIN_CA_BUNDLE needs at least one PEM certificate";
    case ReadError::Kind::Unmatched:
      return "VELQUORIN_CA_BUNDLE has an unmatched PEM block";
    case ReadError::Kind::MalformedText:
      return "VELQUORIN_CA_BUNDLE has malformed PEM certificate text";
    case ReadError::Kind::TooMany:
      return "VELQUORIN_CA_BUNDLE holds more than 256 certificates";
  }
  std::unreachable();
}

std::string ReadError::message() const { return std::string(roots::message(value)); }

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_base64_or_space(char c) noexcept {
  return core::ascii::is_alnum(c) || c == '+' || c == '/' || c == '=' || is_space(c);
}

}  // namespace

std::expected<std::uint32_t, ReadError> count_blocks(std::string_view text) {
  std::uint32_t count = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size()) {
      if (count == 0) return std::unexpected(ReadError{ReadError::Kind::NoCertificate});
      return count;
    }
    if (!text.substr(at).starts_with(kBegin)) {
      return std::unexpected(ReadError{ReadError::Kind::NotCertificate});
    }
    const std::size_t inside = at + kBegin.size();
    const std::size_t end = text.find(kEnd, inside);
    if (end == std::string_view::npos) {
      return std::unexpected(ReadError{ReadError::Kind::Unmatched});
    }
    for (std::size_t i = inside; i < end; ++i) {
      if (!is_base64_or_space(text[i])) {
        return std::unexpected(ReadError{ReadError::Kind::MalformedText});
      }
    }
    ++count;
    if (count > kMaxCertificates) return std::unexpected(ReadError{ReadError::Kind::TooMany});
    at = end + kEnd.size();
  }
}

std::expected<Bundle, ReadError> read(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(ReadError{ReadError::Kind::NotAbsolute});
  }
  // A path with a zero byte cannot be handed to the system as it is.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(ReadError{ReadError::Kind::Unreadable});
  }
  // Only a regular file is read, and a named pipe without a writer must not
  // hang the engine's construction.
  auto file = core::os::read_regular_file(std::string(path), kMaxBytes);
  if (!file) {
    switch (file.error().kind) {
      case core::os::ReadErrorKind::TooLarge:
        return std::unexpected(ReadError{ReadError::Kind::TooLarge});
      case core::os::ReadErrorKind::NotFound:
      case core::os::ReadErrorKind::CouldNotRead:
      case core::os::ReadErrorKind::NotRegular:
        return std::unexpected(ReadError{ReadError::Kind::Unreadable});
    }
    std::unreachable();
  }
  Bundle bundle;
  bundle.bytes = std::move(file->bytes);
  auto count = count_blocks(bundle.bytes);
  if (!count) return std::unexpected(count.error());
  bundle.count = *count;
  return bundle;
}

}  // namespace velquorin::engine::roots
