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
#include <vector>

#include "core/batch.h"
#include "core/json.h"
#include "core/question.h"

namespace velquorin::core::settings {

enum class SettingsErrorKind : std::uint8_t {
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
};

struct SettingsError {
  SettingsErrorKind kind;
  // ReadFailure, QuestionRefused: the sentence shown unchanged. NoSuchKey,
  // KeyNotForVerb: the key. TwoLabelKeys: the first label key.
  std::string text = {};
  // TwoLabelKeys: the second label key.
  std::string second = {};

  std::string message() const;
  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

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
  static std::expected<Settings, SettingsError> parse(std::string_view text);
  // Refuses `none` and a label key of another verb, then reads the question
  // members as a question file of `verb` would be read.
  std::expected<void, SettingsError> check(question::Verb verb) const;
  // After check(), the compact text of the question file: the verb member
  // holding `question_text` as a string, then the question members in order.
  std::expected<std::string, SettingsError> question_json(question::Verb verb,
                                                          std::string_view question_text) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace velquorin::core::settings
