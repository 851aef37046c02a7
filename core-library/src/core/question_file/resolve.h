// Resolution: a question file or a bare question text, with what the caller
// passes beside it, becomes what a call asks: the typed question of the
// command's verb with checked labels, the threshold it is read through, the
// model, the evidence pointers and the backend profile. Caller values win
// over the file's, the file's over the defaults; thresholds are tied to
// verbs and commands here.
//
// Pure: no input or output, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/pointer.h"
#include "core/question.h"
#include "core/question_file.h"
#include "core/text.h"
#include "core/threshold.h"

namespace velquorin::core::question_file::resolve {

enum class Command : std::uint8_t {
  // The verb's own command.
  Plain,
  // Keeps the records read as yes.
  Filter,
  // Orders records by probability.
  Rank,
};

// What the caller passes besides the verb; every member optional. The
// option-named members are reported under "--NAME: ".
struct Overrides {
  std::optional<std::string> threshold = {};
  std::optional<std::string> true_meaning = {};
  std::optional<std::string> false_meaning = {};
  std::optional<std::vector<question::Label>> labels = {};
  std::optional<std::string> model = {};
  std::optional<std::vector<std::string>> fields = {};
  Command command = Command::Plain;
};

// One of the four forms of the core question.
using Typed = question::Question;

struct Resolved {
  Typed question;
  std::optional<threshold::Threshold> threshold;
  text::ModelName model;
  // Possibly empty.
  std::vector<pointer::Pointer> pointers;
  // Only ever from the file.
  std::optional<backend_profile::ProfileName> profile;

  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Settles, in this order (the first fault is the result): the question text
// (with a file, the command's verb must be the file's and the file's text is
// taken), the meanings of yes and no, the threshold, the model, the
// pointers, the question with its labels, the profile.
[[nodiscard]] std::expected<Resolved, QuestionFileError> resolve(
    Verb verb, std::optional<std::string_view> question_text, const QuestionFile* file,
    const Overrides& overrides);

// The meaning under `key` ("true" or "false"): the caller's text wins (and
// is checked), else the file's meaning (possibly JSON null), else none.
[[nodiscard]] std::expected<std::optional<text::Meaning>, QuestionFileError> meaning_of(
    std::string_view key, const std::optional<std::string>& caller,
    const std::optional<text::Meaning>& from_file);

// The checked labels of a choose, tag or score question: the caller's, else
// the file's, else none (which fails the count). Blank text descriptions of
// options and tag labels are dropped.
[[nodiscard]] std::expected<question::Labels, QuestionFileError> labels_of(
    Verb verb, const Overrides& overrides, const QuestionFile* file);

// The typed question of `verb`: decide keeps the meanings; the other verbs
// drop them and take their labels from labels_of.
[[nodiscard]] std::expected<Typed, QuestionFileError> resolved_question(
    Verb verb, text::QuestionText text, std::optional<text::Meaning> true_meaning,
    std::optional<text::Meaning> false_meaning, const Overrides& overrides,
    const QuestionFile* file);

}  // namespace velquorin::core::question_file::resolve
