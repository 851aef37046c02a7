// Reading the CA bundle named by VELQUORIN_CA_BUNDLE: the PEM file whose
// certificates replace the built-in TLS trust roots. Only the file and its
// block structure are checked here; decoding the blocks into certificates is
// http::Roots::decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error_shape.h"

namespace velquorin::engine::roots {

// Why a bundle was refused, in the order the checks run: a fault of the
// path or of the contents, or (Unreadable) a failure of the file system,
// which callers tell apart. Each kind is one fixed sentence, so the error
// holds only its kind.
struct [[nodiscard]] ReadError {
  enum class Kind : std::uint8_t {
    NotAbsolute,
    Unreadable,
    TooLarge,
    NotCertificate,
    NoCertificate,
    Unmatched,
    MalformedText,
    TooMany,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (roots::message of the kind).
  std::string message() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};
static_assert(core::error_shape::ModuleError<ReadError>);

std::string_view message(ReadError::Kind kind) noexcept;

inline constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;
inline constexpr std::uint32_t kMaxCertificates = 256;

// A bundle as read from disk: its bytes and its number of certificate blocks
// (1 to 256).
struct Bundle {
  std::string bytes;
  std::uint32_t count = 0;
};

// Reads and checks the bundle at `path` (the variable's value as set). A
// relative path is refused before any file access. Blocks while reading at
// most kMaxBytes + 1 bytes; never waits on a named pipe.
[[nodiscard]] std::expected<Bundle, ReadError> read(std::string_view path);

// The block scan of read() over bytes already in memory: the number of
// certificate blocks, or the first fault found.
[[nodiscard]] std::expected<std::uint32_t, ReadError> count_blocks(std::string_view text);

}  // namespace velquorin::engine::roots
