// Reading records: size, UTF-8 and JSON checks, field selection, evidence.
#include "core/records.h"

#include <optional>
#include <utility>

#include "core/render.h"
#include "core/utf8.h"

namespace velquorin::core::records {

// Builds the sentence for each kind. Kinds that carry data read it with std::get on the matching
// variant alternative. Every kind returns, so the code after the switch is never reached.
std::string RecordError::message() const {
  switch (kind()) {
    case Kind::NotUtf8:
      return "the record is not valid UTF-8";
    case Kind::TooLarge:
      return "the record is over 16 MiB, which is far past what a backend reads in one request";
    case Kind::Json:
      return std::string(std::get<Json>(value).error.message());
    case Kind::InputNotJson: {
      // Only the reader's NotJson is kept as InputNotJson.
      const json::JsonError& error = std::get<InputNotJson>(value).error;
      const auto& at = std::get<json::JsonError::NotJson>(error.value);
      return "the input is not valid JSON: the JSON at line " + std::to_string(at.line) +
             " column " + std::to_string(at.column) + " is not one";
    }
    case Kind::NothingAtPointer:
      return "the record holds nothing at `" + std::get<NothingAtPointer>(value).pointer + "`";
    case Kind::EntityNotString:
      return "the entity value at `" + std::get<EntityNotString>(value).pointer +
             "` is not a string";
    case Kind::EntityDocument:
      return "the entity document is one JSON array";
    case Kind::LinesWithPointer:
      return "--field: a text line has no members, so --lines takes no pointer";
    case Kind::TextEvidenceForOn:
      return "question `" + std::get<TextEvidenceForOn>(value).question +
             "` reads `on`, and this record's evidence is text with no members";
    case Kind::Blank:
      return std::get<Blank>(value).error.message();
    case Kind::NotStructured:
      return "the structured evidence is not an object or a list";
    case Kind::NotWritable:
      return "the document could not be written as JSON";
    case Kind::OptionsShape:
      return "the options at `" + std::get<OptionsShape>(value).pointer +
             "` are a list of labels or a map from each label to its description";
    case Kind::Labels:
      return std::get<Labels>(value).error.message();
  }
  std::unreachable();
}

// The LinesWithPointer sentence matches RecordError's sentence word for word, so both paths report
// the same fault the same way.
std::string ReadingError::message() const {
  switch (kind) {
    case ReadingErrorKind::LinesWithPointer:
      return "--field: a text line has no members, so --lines takes no pointer";
    case ReadingErrorKind::SameLastToken:
      return "--field: two pointers end in `" + text +
             "`, and one evidence object holds each name once";
    case ReadingErrorKind::TextLineForOn:
      return "question `" + text + "` reads `on`, and a --lines record is text with no members";
  }
  std::unreachable();
}

// A text record is written as a JSON string; a JSON record is written as its value.
void write_json(json::Writer& w, const Record& r) {
  if (r.is_text()) {
    w.string(r.text());
  } else {
    w.value(r.json());
  }
}

namespace {

// Wraps the refusal from text::Evidence so it keeps its own message.
[[nodiscard]] RecordError blank(text::BlankTextError e) {
  return RecordError{RecordError::Blank{e}};
}

// Turns text into plain evidence; a text that Evidence::make refuses becomes Blank.
[[nodiscard]] std::expected<text::Evidence, RecordError> plain(std::string_view s) {
  auto e = text::Evidence::make(s);
  if (!e) return std::unexpected(blank(e.error()));
  return std::move(*e);
}

// Writes a non-text JSON value as one JSON line and uses that line as plain text. If the value
// cannot be written, the result is NotWritable instead.
[[nodiscard]] std::expected<text::Evidence, RecordError> plain_json_text(const json::Json& v) {
  const auto line = render::json_line(v);
  if (!line) return std::unexpected(RecordError{RecordError::NotWritable{}});
  return plain(*line);
}

}  // namespace

// Consumes the selection, so a chosen object or array can be moved into structured evidence
// without a copy. A whole record that is a string is used as its text, while anything else becomes
// its JSON text. A chosen null, boolean or number also becomes its JSON text.
std::expected<text::Evidence, RecordError> Selected::evidence() && {
  switch (kind_) {
    case Kind::Text:
      return plain(value_.as_string());
    case Kind::Whole:
      if (value_.is_string()) return plain(value_.as_string());
      return plain_json_text(value_);
    case Kind::Chosen:
      switch (value_.kind()) {
        case json::Json::Kind::Object:
        case json::Json::Kind::Array: {
          auto e = text::Evidence::structured(std::move(value_));
          if (!e) return std::unexpected(RecordError{RecordError::NotStructured{}});
          return std::move(*e);
        }
        case json::Json::Kind::String:
          return plain(value_.as_string());
        case json::Json::Kind::Null:
        case json::Json::Kind::Boolean:
        case json::Json::Kind::Number:
          return plain_json_text(value_);
      }
  }
  std::unreachable();
}

// Two pointers ending in the same token are refused because chosen names each member by that
// token: "/a/name" and "/b/name" would both become "name". Text lines have no members, so pointers
// are refused for them.
std::expected<Reading, ReadingError> Reading::make(Mode mode,
                                                   std::vector<pointer::Pointer> pointers) {
  if (mode == Mode::TextLines && !pointers.empty()) {
    return std::unexpected(ReadingError{ReadingErrorKind::LinesWithPointer});
  }
  if (const auto token = pointer::shared_last_token(pointers)) {
    return std::unexpected(ReadingError{ReadingErrorKind::SameLastToken, std::string(*token)});
  }
  return Reading(mode, std::move(pointers));
}

// Outside WholeInput, one trailing LF is dropped, then one CR before it, so "x\r\n" becomes "x".
// The size limit is applied after that trim.
std::expected<Record, RecordError> Reading::record(std::string_view bytes) const {
  if (mode_ != Mode::WholeInput && !bytes.empty() && bytes.back() == '\n') {
    bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  }
  if (bytes.size() > kMaxRecordBytes) {
    return std::unexpected(RecordError{RecordError::TooLarge{}});
  }
  if (!utf8::is_valid(bytes)) return std::unexpected(RecordError{RecordError::NotUtf8{}});
  // With no pointers, text lines and whole inputs stay text and are never parsed. JSON lines are
  // always parsed.
  if (mode_ != Mode::JsonLines && pointers_.empty()) return Record(std::string(bytes));
  auto parsed = json::Json::parse(bytes);
  if (!parsed) {
    // Only a NotJson failure on whole input gets the line-and-column message; every other parse
    // failure keeps the reader's own error.
    if (mode_ == Mode::WholeInput && parsed.error().kind() == json::JsonError::Kind::NotJson) {
      return std::unexpected(
          RecordError{RecordError::InputNotJson{parsed.error()}});
    }
    return std::unexpected(RecordError{RecordError::Json{parsed.error()}});
  }
  return Record(std::move(*parsed));
}

// With no pointers, the whole record is selected. With one pointer, its value is used directly.
// With several, an object is built with one member per pointer, named by the pointer's last token
// and in pointer order. The first pointer that finds nothing refuses the record, with that
// pointer's text in the message.
std::expected<Selected, RecordError> Reading::chosen(const json::Json& record) const {
  auto nothing_at = [](const pointer::Pointer& p) {
    return RecordError{RecordError::NothingAtPointer{p.text()}};
  };
  if (pointers_.empty()) return Selected::whole(record);
  if (pointers_.size() == 1) {
    const json::Json* v = pointers_.front().resolve(record);
    if (v == nullptr) return std::unexpected(nothing_at(pointers_.front()));
    return Selected::chosen(*v);
  }
  json::Object members;
  members.reserve(pointers_.size());
  for (const pointer::Pointer& p : pointers_) {
    const json::Json* v = p.resolve(record);
    if (v == nullptr) return std::unexpected(nothing_at(p));
    members.emplace_back(std::string(pointer::last_token(p)), *v);
  }
  return Selected::chosen(json::Json(std::move(members)));
}

// Moves the whole record only when there are no pointers. Otherwise it hands off to the const
// overload, which copies out the selected values.
std::expected<Selected, RecordError> Reading::chosen(json::Json&& record) const {
  if (pointers_.empty()) return Selected::whole(std::move(record));
  return chosen(static_cast<const json::Json&>(record));
}

}  // namespace velquorin::core::records
