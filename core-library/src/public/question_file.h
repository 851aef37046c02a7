// Reading the files that hold questions, question sets and recognize or
// relate question files: UTF-8 text of at most one MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "public/error.h"

namespace velquorin::public_::question_file {

// The largest question file read, in bytes.
inline constexpr std::uint64_t kMaxBytes = 1'048'576;

enum class ReadErrorKind : std::uint8_t { CannotRead, TooLarge, NotUtf8 };

struct [[nodiscard]] ReadError {
  ReadErrorKind kind;
  // CannotRead: the system's error.
  std::error_code system = {};
};

// The text of the regular file at `path`, read with at most kMaxBytes + 1
// bytes taken; a folder, a FIFO or a device cannot be read. Blocks on the
// file system only; thread-safe.
[[nodiscard]] std::expected<std::string, ReadError> read_question_file(const std::string& path);

// As read_question_file, with the failures worded as local errors naming
// `what` ("question set", "recognize file", ...): "the WHAT is too large" or
// "the WHAT could not be read" (an unreadable file and one that is not UTF-8
// alike; the system error is not kept).
[[nodiscard]] std::expected<std::string, error::Error> load_text(const std::string& path,
                                                                 std::string_view what);

}  // namespace velquorin::public_::question_file
