// Reading records: size, UTF-8 and JSON checks, field selection, evidence.
#include "core/records.h"

#include <optional>

#include "core/render.h"
#include "core/utf8.h"

namespace velquorin::core::records {

std::string RecordError::message() const {
  switch (kind) {
    case RecordErrorKind::NotUtf8:
      return "the record is not valid UTF-8";
    case RecordErrorKind::TooLarge:
      return "the record is over 16 MiB, which is far past what a backend reads in one request";
    case RecordErrorKind::Json:
      return std::string(json.message());
    case RecordErrorKind::InputNotJson:
      return "the input is not valid JSON: the JSON at line " + std::to_string(json.line) +
             " column " + std::to_string(json.column) + " is not one";
    case RecordErrorKind::NothingAtPointer:
      return "the record holds nothing at `" + text + "`";
    case RecordErrorKind::EntityNotString:
      return "the entity value at `" + text + "` is not a string";
    case RecordErrorKind::EntityDocument:
      return "the entity document is one JSON array";
    case RecordErrorKind::LinesWithPointer:
      return "--field: a text line has no members, so --lines takes no pointer";
    case RecordErrorKind::TextEvidenceForOn:
      return "question `" + text +
             "` reads `on`, and this record's evidence is text with no members";
    case RecordErrorKind::Blank:
      return std::string(text::message(blank));
    case RecordErrorKind::NotStructured:
      return "the structured evidence is not an object or a list";
    case RecordErrorKind::NotWritable:
      return "the document could not be written as JSON";
    case RecordErrorKind::OptionsShape:
      return "the options at `" + text +
             "` are a list of labels or a map from each label to its description";
    case RecordErrorKind::Labels:
      return std::string(question::message(labels));
  }
  return "the record is not valid UTF-8";
}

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
  return "--field: a text line has no members, so --lines takes no pointer";
}

void write_json(json::Writer& w, const Record& r) {
  if (r.is_text()) {
    w.string(r.text());
  } else {
    w.value(r.json());
  }
}

namespace {

RecordError blank(text::BlankTextError e) {
  return RecordError{.kind = RecordErrorKind::Blank, .blank = e};
}

std::expected<text::Evidence, RecordError> plain(std::string_view s) {
  auto e = text::Evidence::make(s);
  if (!e) return std::unexpected(blank(e.error()));
  return std::move(*e);
}

std::expected<text::Evidence, RecordError> plain_json_text(const json::Json& v) {
  const auto line = render::json_line(v);
  if (!line) return std::unexpected(RecordError{.kind = RecordErrorKind::NotWritable});
  return plain(*line);
}

}  // namespace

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
          if (!e) return std::unexpected(RecordError{.kind = RecordErrorKind::NotStructured});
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
  return std::unexpected(RecordError{.kind = RecordErrorKind::NotStructured});
}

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

std::expected<Record, RecordError> Reading::record(std::string_view bytes) const {
  if (mode_ != Mode::WholeInput && !bytes.empty() && bytes.back() == '\n') {
    bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  }
  if (bytes.size() > kMaxRecordBytes) {
    return std::unexpected(RecordError{.kind = RecordErrorKind::TooLarge});
  }
  if (!utf8::is_valid(bytes)) return std::unexpected(RecordError{.kind = RecordErrorKind::NotUtf8});
  if (mode_ != Mode::JsonLines && pointers_.empty()) return Record(std::string(bytes));
  auto parsed = json::Json::parse(bytes);
  if (!parsed) {
    if (mode_ == Mode::WholeInput && parsed.error().kind == json::JsonError::Kind::NotJson) {
      return std::unexpected(
          RecordError{.kind = RecordErrorKind::InputNotJson, .json = parsed.error()});
    }
    return std::unexpected(RecordError{.kind = RecordErrorKind::Json, .json = parsed.error()});
  }
  return Record(std::move(*parsed));
}

std::expected<Selected, RecordError> Reading::chosen(const json::Json& record) const {
  auto nothing_at = [](const pointer::Pointer& p) {
    return RecordError{.kind = RecordErrorKind::NothingAtPointer, .text = p.text()};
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

std::expected<Selected, RecordError> Reading::chosen(json::Json&& record) const {
  if (pointers_.empty()) return Selected::whole(std::move(record));
  return chosen(static_cast<const json::Json&>(record));
}

}  // namespace velquorin::core::records
