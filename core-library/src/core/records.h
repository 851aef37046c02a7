// Input records: how the raw bytes of one record become the evidence that a
// question is asked about. A Reading fixes the mode (the whole input as one
// record, text lines, or JSON lines) and the fields picked out of JSON
// records; each record is checked for size, UTF-8 and JSON before anything
// else touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error_shape.h"
#include "core/json.h"
#include "core/pointer.h"
#include "core/question.h"
#include "core/text.h"

namespace velquorin::core::records {

// The largest record read, in bytes (16 MiB). Nothing larger is parsed,
// copied into evidence or sent.
inline constexpr std::size_t kMaxRecordBytes = 16'777'216;

enum class Mode : std::uint8_t {
  // The input is one record.
  WholeInput,
  // Each line is one record, always text.
  TextLines,
  // Each line is one record, always JSON.
  JsonLines,
};

// Why one record was refused.
struct [[nodiscard]] RecordError {
  enum class Kind : std::uint8_t {
    NotUtf8,
    TooLarge,
    Json,
    InputNotJson,
    NothingAtPointer,
    EntityNotString,
    EntityDocument,
    LinesWithPointer,
    TextEvidenceForOn,
    Blank,
    NotStructured,
    NotWritable,
    OptionsShape,
    Labels,
  };
  struct NotUtf8 {
    friend bool operator==(const NotUtf8&, const NotUtf8&) = default;
  };
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // The reader's refusal.
  struct Json {
    json::JsonError error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  // The reader's refusal of the whole input: its line and column are shown.
  struct InputNotJson {
    json::JsonError error;
    friend bool operator==(const InputNotJson&, const InputNotJson&) = default;
  };
  struct NothingAtPointer {
    std::string pointer;
    friend bool operator==(const NothingAtPointer&, const NothingAtPointer&) = default;
  };
  struct EntityNotString {
    std::string pointer;
    friend bool operator==(const EntityNotString&, const EntityNotString&) = default;
  };
  struct EntityDocument {
    friend bool operator==(const EntityDocument&, const EntityDocument&) = default;
  };
  struct LinesWithPointer {
    friend bool operator==(const LinesWithPointer&, const LinesWithPointer&) = default;
  };
  // `question`: the question's name.
  struct TextEvidenceForOn {
    std::string question;
    friend bool operator==(const TextEvidenceForOn&, const TextEvidenceForOn&) = default;
  };
  struct Blank {
    text::BlankTextError error;
    friend bool operator==(const Blank&, const Blank&) = default;
  };
  struct NotStructured {
    friend bool operator==(const NotStructured&, const NotStructured&) = default;
  };
  // The record could not be written as JSON: an internal fault.
  struct NotWritable {
    friend bool operator==(const NotWritable&, const NotWritable&) = default;
  };
  struct OptionsShape {
    std::string pointer;
    friend bool operator==(const OptionsShape&, const OptionsShape&) = default;
  };
  struct Labels {
    question::LabelsError error;
    friend bool operator==(const Labels&, const Labels&) = default;
  };
  using Value = std::variant<NotUtf8, TooLarge, Json, InputNotJson, NothingAtPointer, EntityNotString, EntityDocument, LinesWithPointer, TextEvidenceForOn, Blank, NotStructured, NotWritable, OptionsShape, Labels>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};
static_assert(error_shape::ModuleError<RecordError>);
static_assert(error_shape::at_kind<RecordError, RecordError::NotUtf8>(RecordError::Kind::NotUtf8));
static_assert(error_shape::at_kind<RecordError, RecordError::TooLarge>(RecordError::Kind::TooLarge));
static_assert(error_shape::at_kind<RecordError, RecordError::Json>(RecordError::Kind::Json));
static_assert(error_shape::at_kind<RecordError, RecordError::InputNotJson>(RecordError::Kind::InputNotJson));
static_assert(error_shape::at_kind<RecordError, RecordError::NothingAtPointer>(RecordError::Kind::NothingAtPointer));
static_assert(error_shape::at_kind<RecordError, RecordError::EntityNotString>(RecordError::Kind::EntityNotString));
static_assert(error_shape::at_kind<RecordError, RecordError::EntityDocument>(RecordError::Kind::EntityDocument));
static_assert(error_shape::at_kind<RecordError, RecordError::LinesWithPointer>(RecordError::Kind::LinesWithPointer));
static_assert(error_shape::at_kind<RecordError, RecordError::TextEvidenceForOn>(RecordError::Kind::TextEvidenceForOn));
static_assert(error_shape::at_kind<RecordError, RecordError::Blank>(RecordError::Kind::Blank));
static_assert(error_shape::at_kind<RecordError, RecordError::NotStructured>(RecordError::Kind::NotStructured));
static_assert(error_shape::at_kind<RecordError, RecordError::NotWritable>(RecordError::Kind::NotWritable));
static_assert(error_shape::at_kind<RecordError, RecordError::OptionsShape>(RecordError::Kind::OptionsShape));
static_assert(error_shape::at_kind<RecordError, RecordError::Labels>(RecordError::Kind::Labels));

enum class ReadingErrorKind : std::uint8_t { LinesWithPointer, SameLastToken, TextLineForOn };

// Why a reading could not be built.
struct [[nodiscard]] ReadingError {
  ReadingErrorKind kind;
  // SameLastToken: the shared last token; TextLineForOn: the question's name.
  std::string text = {};

  std::string message() const;
  friend bool operator==(const ReadingError&, const ReadingError&) = default;
};

// One record: a plain text or a JSON value.
class Record {
 public:
  explicit Record(std::string text) : value_(std::move(text)) {}
  explicit Record(json::Json value) : value_(std::move(value)) {}

  bool is_text() const noexcept { return value_.index() == 0; }
  // Only when is_text().
  const std::string& text() const { return std::get<std::string>(value_); }
  std::string& text() { return std::get<std::string>(value_); }
  // Only when !is_text().
  const json::Json& json() const { return std::get<json::Json>(value_); }
  json::Json& json() { return std::get<json::Json>(value_); }

  friend bool operator==(const Record&, const Record&) = default;

 private:
  std::variant<std::string, json::Json> value_;
};

// A text record as a JSON string, a JSON record as itself.
void write_json(json::Writer& w, const Record& r);

// What a reading picks out of one record.
class Selected {
 public:
  enum class Kind : std::uint8_t {
    Text,
    // The whole JSON record (no pointer given).
    Whole,
    // The value at the one pointer, or the object built from several.
    Chosen,
  };

  static Selected of_text(std::string text) {
    return Selected(Kind::Text, json::Json(std::move(text)));
  }
  static Selected whole(json::Json value) { return Selected(Kind::Whole, std::move(value)); }
  static Selected chosen(json::Json value) { return Selected(Kind::Chosen, std::move(value)); }

  Kind kind() const noexcept { return kind_; }
  // For Text, a JSON string of the text.
  const json::Json& value() const noexcept { return value_; }

  // The evidence the question is asked about. A text, a whole record that is
  // a string, and a chosen string become plain text (refused when blank); any
  // other whole record becomes its one-line JSON text; a chosen object or
  // list stays structured; a chosen null, boolean or number becomes its JSON
  // text.
  [[nodiscard]] std::expected<text::Evidence, RecordError> evidence() &&;

  friend bool operator==(const Selected&, const Selected&) = default;

 private:
  Selected(Kind kind, json::Json value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  json::Json value_;
};

// How records are read. A plain value; thread-compatible.
class Reading {
 public:
  // Refuses text lines with any pointer, and two pointers whose last tokens
  // are equal (they would name one member twice in the evidence object; a
  // pointer without tokens counts as ending in the empty token).
  [[nodiscard]] static std::expected<Reading, ReadingError> make(
      Mode mode, std::vector<pointer::Pointer> pointers);

  Mode mode() const noexcept { return mode_; }
  const std::vector<pointer::Pointer>& pointers() const noexcept { return pointers_; }

  // The bytes of one record; in the line modes one line as read, possibly
  // ending in a line feed (which is dropped with a carriage return just
  // before it; a lone carriage return stays). Checks the size (at most
  // kMaxRecordBytes), UTF-8, then parses JSON in JSON-lines mode or when
  // pointers are given; otherwise the record is the text unchanged.
  [[nodiscard]] std::expected<Record, RecordError> record(std::string_view bytes) const;

  // The selection from a JSON record: the whole record without pointers,
  // a copy of the value at the one pointer, or an object with one member per
  // pointer named by its last token. The first pointer that names nothing is
  // refused.
  [[nodiscard]] std::expected<Selected, RecordError> chosen(const json::Json& record) const;
  // As above; a whole record is moved rather than copied.
  [[nodiscard]] std::expected<Selected, RecordError> chosen(json::Json&& record) const;

 private:
  Reading(Mode mode, std::vector<pointer::Pointer> pointers)
      : mode_(mode), pointers_(std::move(pointers)) {}
  Mode mode_;
  std::vector<pointer::Pointer> pointers_;
};

}  // namespace velquorin::core::records
