// Checked texts: the White_Space set, blank tests and the builders.
#include "core/text.h"

#include <utility>

namespace velquorin::core::text {

// Each kind maps to one fixed sentence. The switch covers every enumerator, so std::unreachable
// can only be reached by a value outside the enum.
std::string_view message(BlankTextError::Kind kind) noexcept {
  switch (kind) {
    case BlankTextError::Kind::Question:
      return "a question is text, not white space";
    case BlankTextError::Kind::Evidence:
      return "the evidence is empty or blank";
    case BlankTextError::Kind::ModelNameBlank:
      return "a model name is text, not white space";
    case BlankTextError::Kind::ModelNameCharacters:
      return "a model name holds no control character or white space but a plain space";
    case BlankTextError::Kind::Url:
      return "a URL is text, not white space";
    case BlankTextError::Kind::Meaning:
      return "what yes or no means is text, not white space";
    case BlankTextError::Kind::Description:
      return "a description is text, not white space";
  }
  std::unreachable();
}

std::string BlankTextError::message() const { return std::string(text::message(value)); }

// Each test matches one entry of the White_Space list in text.h. For example, U+200B lies just
// past the U+2000 to U+200A run and so is not white space.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Control means below U+0020, or U+007F through U+009F. is_printable_line refuses these, and so
// does ModelName::make.
bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes the character at s[i] (valid UTF-8 assumed; a stray byte is taken
// as itself) and gives its length.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // Each multi-byte branch also needs its continuation bytes to lie inside s. A three-byte lead
  // with only one byte after it fails `i + 2 < s.size()` and falls through. Continuation bytes are
  // only masked, not checked.
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
    len = 2;
    return ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  }
  if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
           (b(i + 3) & 0x3Fu);
  }
  // A lone continuation byte, an unknown lead, or a sequence cut off by the end comes back as its
  // own byte value with length 1, so every caller still moves forward.
  len = 1;
  return c;
}

// Length of the White_Space character that ends at s[end-1], or 0.
std::size_t trailing_space(std::string_view s, std::size_t end) noexcept {
  // Walks back until it reaches a byte that is not a continuation byte, or has stepped four bytes.
  // Example: when U+3000 fills the last three bytes, start moves back three, decode gives length
  // 3, and 3 is returned.
  std::size_t start = end;
  // Step back over continuation bytes to the lead byte (at most 3).
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t len = 0;
  const char32_t c = decode(s, start, len);
  // If the bytes before end do not decode to exactly one character ending there, 0 is returned and
  // trimming stops, leaving the tail as it is.
  return (start + len == end && is_white_space(c)) ? len : 0;
}

}  // namespace

// Trims the front by decoding forward and the back by stepping to each lead byte, so multi-byte
// white space is removed whole. end never passes begin, so an all-blank text gives an empty view.
std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = trailing_space(s, end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) noexcept { return trim(s).empty(); }

// Works on decoded characters, so a two-byte C1 control is caught while U+00A0 passes.
bool is_printable_line(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (is_control(decode(s, i, len))) return false;
    i += len;
  }
  return true;
}

std::expected<QuestionText, BlankTextError> QuestionText::make(std::string_view text) {
  // The blank check looks at the trimmed text, but the stored Json string keeps the text exactly
  // as given.
  if (is_blank(text)) return std::unexpected(BlankTextError{BlankTextError::Kind::Question});
  return QuestionText(json::Json(text));
}

std::expected<Meaning, BlankTextError> Meaning::make(std::string_view text) {
  if (is_blank(text)) return std::unexpected(BlankTextError{BlankTextError::Kind::Meaning});
  return Meaning(json::Json(text));
}

std::expected<Description, BlankTextError> Description::make(std::string_view text) {
  if (is_blank(text)) return std::unexpected(BlankTextError{BlankTextError::Kind::Description});
  return Description(json::Json(text));
}

std::expected<Evidence, BlankTextError> Evidence::make(std::string_view text) {
  if (is_blank(text)) return std::unexpected(BlankTextError{BlankTextError::Kind::Evidence});
  // true marks plain text, so kind() reports Text for it. structured passes false and reports the
  // Json's own kind.
  return Evidence(json::Json(text), true);
}

std::expected<Evidence, StructuredEvidenceError> Evidence::structured(json::Json value) {
  // Only objects and arrays pass; a string, number, boolean or null is refused.
  if (!value.is_object() && !value.is_array()) return std::unexpected(StructuredEvidenceError{});
  return Evidence(std::move(value), false);
}

std::expected<ModelName, BlankTextError> ModelName::make(std::string_view text) {
  // Trimming first drops outer white space of any kind, so a name that is all white space is
  // ModelNameBlank, not ModelNameCharacters.
  const std::string_view t = trim(text);
  if (t.empty()) return std::unexpected(BlankTextError{BlankTextError::Kind::ModelNameBlank});
  for (std::size_t i = 0; i < t.size();) {
    std::size_t len = 0;
    const char32_t c = decode(t, i, len);
    // Inside the trimmed name only U+0020 is allowed among white space. Tab, newline, U+00A0 and
    // every control character refuse the name.
    if (is_control(c) || (is_white_space(c) && c != 0x20)) {
      return std::unexpected(BlankTextError{BlankTextError::Kind::ModelNameCharacters});
    }
    i += len;
  }
  return ModelName(std::string(t));
}

std::expected<Url, BlankTextError> Url::make(std::string text) {
  // Only the blank check applies; the text is kept untrimmed.
  if (is_blank(text)) return std::unexpected(BlankTextError{BlankTextError::Kind::Url});
  return Url(std::move(text));
}

}  // namespace velquorin::core::text
