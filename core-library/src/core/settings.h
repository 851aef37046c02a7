// Per-question settings: the keyword arguments given with one question, as
// the text of one JSON object. Call controls (`batch`, `context`,
// `deadline_ms`, `none`) are read here; question members (`true`, `false`,
// `model`, `threshold`, and one of `options`, `labels`, `levels`) are
// checked against the verb with the rules of question files and written into
// the question file text that the question loading then resolves.
//
// Pure: no input or output, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/batch.h"
#include "core/error_shape.h"
#include "core/json.h"
#include "core/question.h"

namespace velquorin::core::settings {

// Why settings were refused.
struct [[nodiscard]] SettingsError {
  enum class Kind : std::uint8_t {
    ReadFailure,
    NotAnObject,
    NoSuchKey,
    KeyNotForVerb,
    TwoLabelKeys,
    BadContext,
    BadBatch,
    DeadlineNotWhole,
    DeadlineOutOfRange,
    BadNone,
    QuestionRefused,
    WriterFailed,
  };
  // The text is not JSON: the reader's sentence, shown unchanged.
  struct ReadFailure {
    std::string sentence;
    friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
  };
  struct NotAnObject {
    friend bool operator==(const NotAnObject&, const NotAnObject&) = default;
  };
  struct NoSuchKey {
    std::string key;
    friend bool operator==(const NoSuchKey&, const NoSuchKey&) = default;
  };
  struct KeyNotForVerb {
    std::string key;
    friend bool operator==(const KeyNotForVerb&, const KeyNotForVerb&) = default;
  };
  // Two of `options`, `labels`, `levels`, in document order.
  struct TwoLabelKeys {
    std::string first;
    std::string second;
    friend bool operator==(const TwoLabelKeys&, const TwoLabelKeys&) = default;
  };
  struct BadContext {
    friend bool operator==(const BadContext&, const BadContext&) = default;
  };
  struct BadBatch {
    friend bool operator==(const BadBatch&, const BadBatch&) = default;
  };
  struct DeadlineNotWhole {
    friend bool operator==(const DeadlineNotWhole&, const DeadlineNotWhole&) = default;
  };
  struct DeadlineOutOfRange {
    friend bool operator==(const DeadlineOutOfRange&, const DeadlineOutOfRange&) = default;
  };
  struct BadNone {
    friend bool operator==(const BadNone&, const BadNone&) = default;
  };
  // The question members were refused as a question file: its sentence,
  // shown unchanged.
  struct QuestionRefused {
    std::string sentence;
    friend bool operator==(const QuestionRefused&, const QuestionRefused&) = default;
  };
  // The question file text could not be written: an internal fault.
  struct WriterFailed {
    friend bool operator==(const WriterFailed&, const WriterFailed&) = default;
  };
  using Value = std::variant<ReadFailure, NotAnObject, NoSuchKey, KeyNotForVerb, TwoLabelKeys,
                             BadContext, BadBatch, DeadlineNotWhole, DeadlineOutOfRange, BadNone,
                             QuestionRefused, WriterFailed>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};
static_assert(error_shape::ModuleError<SettingsError>);
static_assert(error_shape::at_kind<SettingsError, SettingsError::ReadFailure>(
    SettingsError::Kind::ReadFailure));
static_assert(error_shape::at_kind<SettingsError, SettingsError::NotAnObject>(
    SettingsError::Kind::NotAnObject));
static_assert(error_shape::at_kind<SettingsError, SettingsError::NoSuchKey>(
    SettingsError::Kind::NoSuchKey));
static_assert(error_shape::at_kind<SettingsError, SettingsError::KeyNotForVerb>(
    SettingsError::Kind::KeyNotForVerb));
static_assert(error_shape::at_kind<SettingsError, SettingsError::TwoLabelKeys>(
    SettingsError::Kind::TwoLabelKeys));
static_assert(error_shape::at_kind<SettingsError, SettingsError::BadContext>(
    SettingsError::Kind::BadContext));
static_assert(error_shape::at_kind<SettingsError, SettingsError::BadBatch>(
    SettingsError::Kind::BadBatch));
static_assert(error_shape::at_kind<SettingsError, SettingsError::DeadlineNotWhole>(
    SettingsError::Kind::DeadlineNotWhole));
static_assert(error_shape::at_kind<SettingsError, SettingsError::DeadlineOutOfRange>(
    SettingsError::Kind::DeadlineOutOfRange));
static_assert(error_shape::at_kind<SettingsError, SettingsError::BadNone>(
    SettingsError::Kind::BadNone));
static_assert(error_shape::at_kind<SettingsError, SettingsError::QuestionRefused>(
    SettingsError::Kind::QuestionRefused));
static_assert(error_shape::at_kind<SettingsError, SettingsError::WriterFailed>(
    SettingsError::Kind::WriterFailed));

// The largest deadline: the largest 32-bit number of seconds, in ms.
inline constexpr std::int64_t kMaxDeadlineMs = 4'294'967'295'000;

// A plain value.
struct Settings {
  std::optional<bool> none;
  std::optional<batch::Setting> batch;
  // Not blank; kept as written.
  std::optional<std::string> context;
  // -1, or 0 to kMaxDeadlineMs.
  std::optional<std::int64_t> deadline_ms;
  // `true`, `false`, `model`, `threshold`, `options`, `labels`, `levels` in
  // document order, not yet checked.
  std::vector<std::pair<std::string, json::Json>> question_members;
  // Which of `options`, `labels`, `levels` is among them, if any.
  std::optional<std::string> label_key;

  // Reads the settings text; the first fault in document order decides.
  [[nodiscard]] static std::expected<Settings, SettingsError> parse(std::string_view text);
  // Refuses `none` and a label key of another verb, then reads the question
  // members as a question file of `verb` would be read.
  [[nodiscard]] std::expected<void, SettingsError> check(question::Verb verb) const;
  // After check(), the compact text of the question file: the verb member
  // holding `question_text` as a string, then the question members in order.
  [[nodiscard]] std::expected<std::string, SettingsError> question_json(
      question::Verb verb, std::string_view question_text) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace velquorin::core::settings
