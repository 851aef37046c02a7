// Checked texts: the small values that carry user-supplied text into the
// core. Each checks its one rule when built, so later steps may assume it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error_shape.h"
#include "core/json.h"

namespace velquorin::core::text {

// Why a text was refused: blank where text is needed, or a model name with
// a character it may not hold. Each kind is one fixed sentence, so the error
// holds only its kind.
struct [[nodiscard]] BlankTextError {
  enum class Kind : std::uint8_t {
    Question,
    Evidence,
    ModelNameBlank,
    ModelNameCharacters,
    Url,
    Meaning,
    Description,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (text::message of the kind).
  std::string message() const;
  friend bool operator==(const BlankTextError&, const BlankTextError&) = default;
};
static_assert(error_shape::ModuleError<BlankTextError>);

std::string_view message(BlankTextError::Kind kind) noexcept;

// Evidence given as JSON that is neither an object nor a list.
struct [[nodiscard]] StructuredEvidenceError {
  std::string_view message() const noexcept {
    return "the structured evidence is not an object or a list";
  }
  friend bool operator==(StructuredEvidenceError, StructuredEvidenceError) = default;
};

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;
// True when `s` is empty or made only of Unicode White_Space characters.
bool is_blank(std::string_view s) noexcept;
// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s) noexcept;
// True when `s` holds no character below U+0020 and none from U+007F to
// U+009F: one line of printable text.
bool is_printable_line(std::string_view s) noexcept;

// A question's text: a string, or an object or list given as JSON; kept
// exactly as given.
class QuestionText {
 public:
  [[nodiscard]] static std::expected<QuestionText, BlankTextError> make(std::string_view text);
  // Structured text (no blank check applies to JSON given as such).
  static QuestionText of_json(json::Json value) { return QuestionText(std::move(value)); }
  const json::Json& value() const noexcept { return value_; }
  friend bool operator==(const QuestionText&, const QuestionText&) = default;

 private:
  explicit QuestionText(json::Json v) : value_(std::move(v)) {}
  json::Json value_;
};

// What yes or no means, as text or JSON.
class Meaning {
 public:
  [[nodiscard]] static std::expected<Meaning, BlankTextError> make(std::string_view text);
  static Meaning of_json(json::Json value) { return Meaning(std::move(value)); }
  const json::Json& value() const noexcept { return value_; }
  friend bool operator==(const Meaning&, const Meaning&) = default;

 private:
  explicit Meaning(json::Json v) : value_(std::move(v)) {}
  json::Json value_;
};

// The description of an option, label or level, as text or JSON.
class Description {
 public:
  [[nodiscard]] static std::expected<Description, BlankTextError> make(std::string_view text);
  static Description of_json(json::Json value) { return Description(std::move(value)); }
  const json::Json& value() const noexcept { return value_; }
  friend bool operator==(const Description&, const Description&) = default;

 private:
  explicit Description(json::Json v) : value_(std::move(v)) {}
  json::Json value_;
};

// A record's evidence: a plain text, or a structured JSON object or list.
class Evidence {
 public:
  // The six kinds of Json, then plain text.
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object, Text };

  [[nodiscard]] static std::expected<Evidence, BlankTextError> make(std::string_view text);
  [[nodiscard]] static std::expected<Evidence, StructuredEvidenceError> structured(
      json::Json value);

  Kind kind() const noexcept {
    return plain_ ? Kind::Text : static_cast<Kind>(value_.kind());
  }
  bool is_text() const noexcept { return plain_; }
  // Plain text: only when is_text().
  const std::string& text() const { return value_.as_string(); }
  // The structured value; for plain text, a JSON string of the text.
  const json::Json& value() const noexcept { return value_; }
  friend bool operator==(const Evidence&, const Evidence&) = default;

 private:
  Evidence(json::Json v, bool plain) : value_(std::move(v)), plain_(plain) {}
  json::Json value_;
  bool plain_;
};

// A model name, stored trimmed; holds no control character and no white
// space other than a plain space.
class ModelName {
 public:
  [[nodiscard]] static std::expected<ModelName, BlankTextError> make(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const ModelName&, const ModelName&) = default;

 private:
  explicit ModelName(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// A backend base address as given (untrimmed); the backend resolver checks
// and canonicalises it.
class Url {
 public:
  [[nodiscard]] static std::expected<Url, BlankTextError> make(std::string text);
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const Url&, const Url&) = default;

 private:
  explicit Url(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// A Url is written in JSON as a string of its text.
inline void write_json(json::Writer& w, const Url& u) { w.string(u.text()); }

}  // namespace velquorin::core::text
