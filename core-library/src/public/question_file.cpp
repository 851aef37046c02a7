/*
 * Reads a question file as UTF-8 text of bounded size and, through load_text, turns each read
 * failure into a local error that names what was being read. load_text calls read_question_file
 * and folds its three failure kinds into two messages.
 */
#include "public/question_file.h"

#include "core/os.h"
#include "core/utf8.h"

namespace velquorin::public_::question_file {

std::expected<std::string, ReadError> read_question_file(const std::string& path) {
  auto file = core::os::read_regular_file(path, kMaxBytes);
  if (!file) {
    // TooLarge keeps its own kind. Every other OS failure becomes CannotRead and keeps the OS
    // error number in the generic category.
    switch (file.error().kind) {
      case core::os::ReadErrorKind::TooLarge:
        return std::unexpected(ReadError{ReadErrorKind::TooLarge});
      case core::os::ReadErrorKind::NotFound:
      case core::os::ReadErrorKind::CouldNotRead:
      case core::os::ReadErrorKind::NotRegular:
        return std::unexpected(ReadError{
            ReadErrorKind::CannotRead,
            std::error_code(file.error().number, std::generic_category())});
    }
    std::unreachable();
  }
  // The UTF-8 check runs only after the whole file has been read, so an oversized file reports
  // TooLarge even when it is not UTF-8.
  if (!core::utf8::is_valid(file->bytes)) return std::unexpected(ReadError{ReadErrorKind::NotUtf8});
  return std::move(file->bytes);
}

std::expected<std::string, error::Error> load_text(const std::string& path, std::string_view what) {
  auto text = read_question_file(path);
  if (text) return std::move(*text);
  const std::string subject = "the " + std::string(what);
  switch (text.error().kind) {
    case ReadErrorKind::TooLarge:
      return std::unexpected(error::Error::of(error::Kind::Local, subject + " is too large"));
    case ReadErrorKind::CannotRead:
    // Not-UTF-8 and unreadable files share one message, so the system error is dropped here.
    case ReadErrorKind::NotUtf8:
      return std::unexpected(error::Error::of(error::Kind::Local, subject + " could not be read"));
  }
  std::unreachable();
}

}  // namespace velquorin::public_::question_file
