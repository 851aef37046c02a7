#include "public/question_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/utf8.h"

namespace velquorin::public_::question_file {

namespace {

struct CloseFile {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::expected<std::string, ReadError> read_question_file(const std::string& path) {
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(ReadError{ReadErrorKind::CannotRead, last_error()});
  std::string text(kMaxBytes + 1, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) {
    return std::unexpected(ReadError{ReadErrorKind::CannotRead, last_error()});
  }
  if (got > kMaxBytes) return std::unexpected(ReadError{ReadErrorKind::TooLarge});
  text.resize(got);
  if (!core::utf8::is_valid(text)) return std::unexpected(ReadError{ReadErrorKind::NotUtf8});
  return text;
}

std::expected<std::string, error::Error> load_text(const std::string& path, std::string_view what) {
  auto text = read_question_file(path);
  if (text) return std::move(*text);
  const std::string subject = "the " + std::string(what);
  switch (text.error().kind) {
    case ReadErrorKind::TooLarge:
      return std::unexpected(error::Error::of(error::Kind::Local, subject + " is too large"));
    case ReadErrorKind::CannotRead:
    case ReadErrorKind::NotUtf8:
      return std::unexpected(error::Error::of(error::Kind::Local, subject + " could not be read"));
  }
  std::unreachable();
}

}  // namespace velquorin::public_::question_file
