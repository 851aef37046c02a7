// Question files: one JSON object stating exactly one question, its verb as
// the key of the question text, with the meanings of yes and no, labels,
// threshold, evidence pointers, model and backend profile beside it. The
// reader checks the closed shape member by member; the first fault, in a
// fixed order of checks, decides the one sentence reported.
//
// Everything here is pure: no input or output, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend_profile.h"
#include "core/json.h"
#include "core/pointer.h"
#include "core/question.h"
#include "core/text.h"
#include "core/threshold.h"

namespace velquorin::core::question_file {

// decide, choose, tag, score; shown by question::verb_name, which is also the
// key of the question text.
using Verb = question::Verb;

// Where a refused value came from.
enum class Origin : std::uint8_t {
  // Given by the caller as a command-line style option.
  Flag,
  // Read from the question file.
  File,
  // Supplied because no value came.
  Default,
};

enum class QuestionFileErrorKind : std::uint8_t {
  NotJson,
  NotObject,
  NoVerb,
  TwoVerbs,
  StrayKey,
  KeyOfOtherVerb,
  CommandMismatch,
  WrongShape,
  BadText,
  BadThreshold,
  ChooseBand,
  TagBand,
  ScoreRule,
  FilterBand,
  RankRule,
  BadLabels,
  BadPointer,
};

// Why a question file (or a resolution of one) was refused. Which fields are
// set depends on the kind; message() gives the one sentence.
struct QuestionFileError {
  QuestionFileErrorKind kind;
  // NotJson.
  json::JsonError json = {};
  // TwoVerbs: the two verbs in the fixed verb order. KeyOfOtherVerb: `second`
  // is the file's verb. CommandMismatch: the command's verb, the file's verb.
  Verb first = Verb::Decide;
  Verb second = Verb::Decide;
  // StrayKey, KeyOfOtherVerb, WrongShape, BadText, BadLabels: the key.
  // BadPointer: the key the pointer came from (`on` or `field`).
  std::string key = {};
  // BadPointer: the refused pointer text.
  std::string pointer_text = {};
  // WrongShape: the rule sentence for the key.
  std::string_view rule = {};
  // BadText, BadThreshold, the band and rule kinds, BadLabels, BadPointer.
  Origin origin = Origin::File;
  text::BlankTextError blank = text::BlankTextError::Question;
  threshold::ThresholdError threshold = threshold::ThresholdError::Syntax;
  question::LabelsError labels = question::LabelsError::ChooseCount;
  pointer::PointerError pointer = pointer::PointerError::NotSlashLed;

  std::string message() const;
  friend bool operator==(const QuestionFileError&, const QuestionFileError&) = default;
};

// The rule sentence of WrongShape for `key` (the verb keys, `true`,
// `false`, `options`, `labels`, `levels`, `threshold`, `on`, `model`,
// `profile`, `batch`).
std::string_view rule_for(std::string_view key) noexcept;

// The key prefix of messages: "the question file's `KEY`: " from a file,
// "--KEY: " from the caller when KEY is an option name (`true`, `false`,
// `model`, `field`, `threshold`), else nothing.
std::string named(Origin origin, std::string_view key);

// `text` as the inside of a JSON string (quotation marks, backslashes and
// control characters escaped), or "<unprintable>" when it cannot be
// written that way.
std::string safe_key(std::string_view text);

// A parsed question file. A plain value; copies are deep.
struct QuestionFile {
  Verb verb = Verb::Decide;
  // A string exactly as written, or a JSON object or list unchanged.
  text::QuestionText text;
  // The meanings of yes (`true`) and no (`false`); JSON null is a meaning
  // of its own, distinct from an absent member.
  std::optional<text::Meaning> true_meaning;
  std::optional<text::Meaning> false_meaning;
  // `options`, `labels` or `levels` in document order; count, blankness and
  // repeats are checked when the file is resolved.
  std::optional<std::vector<question::Label>> labels;
  std::optional<threshold::Threshold> threshold;
  // `on`, in document order; an empty list stays empty.
  std::optional<std::vector<pointer::Pointer>> pointers;
  std::optional<text::ModelName> model;
  std::optional<backend_profile::ProfileName> profile;

  // Reads the text of a question file; a top-level `batch` is a stray key.
  static std::expected<QuestionFile, QuestionFileError> parse(std::string_view text);
  // Reads the text of a question file that may carry a top-level `batch`,
  // returned raw beside the file (not read here). `batch` is taken out only
  // when the document is an object naming exactly one verb.
  static std::expected<std::pair<QuestionFile, std::optional<json::Json>>, QuestionFileError>
  parse_top(std::string_view text);
  // Checks an already parsed value, in this order: an object, one verb, every
  // key belongs to the verb, then the question text, the meanings of yes and
  // of no, the labels, threshold, pointers, model and profile.
  static std::expected<QuestionFile, QuestionFileError> parsed(json::Json value);

  friend bool operator==(const QuestionFile&, const QuestionFile&) = default;
};

// The verb of an object: the verbs are looked for in the order decide,
// choose, tag, score; none gives NoVerb, a second one TwoVerbs.
std::expected<Verb, QuestionFileError> verb_of(const json::Object& members);

// The member readers, each given the whole object; nothing when the member
// is missing.
namespace fields {
std::expected<text::QuestionText, QuestionFileError> question_text(const json::Json& file,
                                                                   std::string_view verb);
// `key` is "true" or "false".
std::expected<std::optional<text::Meaning>, QuestionFileError> meaning(const json::Json& file,
                                                                       std::string_view key);
std::expected<std::optional<std::vector<question::Label>>, QuestionFileError> labels_in(
    const json::Json& file, Verb verb);
// One member of a label map: null, text, an object or a list (choose and tag
// keep even blank text; score refuses it and keeps null as a JSON null).
std::expected<std::optional<text::Description>, QuestionFileError> described(
    Verb verb, std::string_view label, const json::Json& value);
std::expected<std::optional<threshold::Threshold>, QuestionFileError> threshold_in(
    const json::Json& file);
std::expected<std::optional<std::vector<pointer::Pointer>>, QuestionFileError> pointers_in(
    const json::Json& file);
std::expected<std::optional<text::ModelName>, QuestionFileError> model_in(const json::Json& file);
}  // namespace fields

namespace profile {
std::expected<std::optional<backend_profile::ProfileName>, QuestionFileError> profile_in(
    const json::Json& file);
}  // namespace profile

}  // namespace velquorin::core::question_file
