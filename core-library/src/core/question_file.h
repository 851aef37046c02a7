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
#include <variant>
#include <vector>

#include "core/backend_profile.h"
#include "core/error_shape.h"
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

// Why a question file (or a resolution of one) was refused; message() gives
// the one sentence.
struct [[nodiscard]] QuestionFileError {
  enum class Kind : std::uint8_t {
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
  // The reader's refusal.
  struct NotJson {
    json::JsonError json;
    friend bool operator==(const NotJson&, const NotJson&) = default;
  };
  struct NotObject {
    friend bool operator==(const NotObject&, const NotObject&) = default;
  };
  struct NoVerb {
    friend bool operator==(const NoVerb&, const NoVerb&) = default;
  };
  // The two verbs in the fixed verb order.
  struct TwoVerbs {
    Verb first;
    Verb second;
    friend bool operator==(const TwoVerbs&, const TwoVerbs&) = default;
  };
  struct StrayKey {
    std::string key;
    friend bool operator==(const StrayKey&, const StrayKey&) = default;
  };
  // A key of another verb in a file of `verb`.
  struct KeyOfOtherVerb {
    Verb verb;
    std::string key;
    friend bool operator==(const KeyOfOtherVerb&, const KeyOfOtherVerb&) = default;
  };
  // The command's verb and the file's.
  struct CommandMismatch {
    Verb command;
    Verb file;
    friend bool operator==(const CommandMismatch&, const CommandMismatch&) = default;
  };
  // `rule`: the rule sentence for the key.
  struct WrongShape {
    std::string key;
    std::string_view rule;
    friend bool operator==(const WrongShape&, const WrongShape&) = default;
  };
  struct BadText {
    std::string key;
    Origin origin;
    text::BlankTextError blank;
    friend bool operator==(const BadText&, const BadText&) = default;
  };
  struct BadThreshold {
    Origin origin;
    threshold::ThresholdError threshold;
    friend bool operator==(const BadThreshold&, const BadThreshold&) = default;
  };
  // A verb or command rule broken by a threshold that came from `origin`.
  template <Kind>
  struct Rule {
    Origin origin;
    friend bool operator==(const Rule&, const Rule&) = default;
  };
  using ChooseBand = Rule<Kind::ChooseBand>;
  using TagBand = Rule<Kind::TagBand>;
  using ScoreRule = Rule<Kind::ScoreRule>;
  using FilterBand = Rule<Kind::FilterBand>;
  using RankRule = Rule<Kind::RankRule>;
  struct BadLabels {
    std::string key;
    Origin origin;
    question::LabelsError labels;
    friend bool operator==(const BadLabels&, const BadLabels&) = default;
  };
  // `key`: where the pointer came from (`on` or `field`).
  struct BadPointer {
    std::string key;
    std::string pointer_text;
    Origin origin;
    pointer::PointerError pointer;
    friend bool operator==(const BadPointer&, const BadPointer&) = default;
  };
  using Value = std::variant<NotJson, NotObject, NoVerb, TwoVerbs, StrayKey, KeyOfOtherVerb,
                             CommandMismatch, WrongShape, BadText, BadThreshold, ChooseBand,
                             TagBand, ScoreRule, FilterBand, RankRule, BadLabels, BadPointer>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const QuestionFileError&, const QuestionFileError&) = default;
};
static_assert(error_shape::ModuleError<QuestionFileError>);
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::NotJson>(
    QuestionFileError::Kind::NotJson));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::NotObject>(
    QuestionFileError::Kind::NotObject));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::NoVerb>(
    QuestionFileError::Kind::NoVerb));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::TwoVerbs>(
    QuestionFileError::Kind::TwoVerbs));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::StrayKey>(
    QuestionFileError::Kind::StrayKey));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::KeyOfOtherVerb>(
    QuestionFileError::Kind::KeyOfOtherVerb));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::CommandMismatch>(
    QuestionFileError::Kind::CommandMismatch));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::WrongShape>(
    QuestionFileError::Kind::WrongShape));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::BadText>(
    QuestionFileError::Kind::BadText));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::BadThreshold>(
    QuestionFileError::Kind::BadThreshold));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::ChooseBand>(
    QuestionFileError::Kind::ChooseBand));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::TagBand>(
    QuestionFileError::Kind::TagBand));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::ScoreRule>(
    QuestionFileError::Kind::ScoreRule));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::FilterBand>(
    QuestionFileError::Kind::FilterBand));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::RankRule>(
    QuestionFileError::Kind::RankRule));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::BadLabels>(
    QuestionFileError::Kind::BadLabels));
static_assert(error_shape::at_kind<QuestionFileError, QuestionFileError::BadPointer>(
    QuestionFileError::Kind::BadPointer));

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
  [[nodiscard]] static std::expected<QuestionFile, QuestionFileError> parse(std::string_view text);
  // Reads the text of a question file that may carry a top-level `batch`,
  // returned raw beside the file (not read here). `batch` is taken out only
  // when the document is an object naming exactly one verb.
  [[nodiscard]] static std::expected<std::pair<QuestionFile, std::optional<json::Json>>,
                                     QuestionFileError>
  parse_top(std::string_view text);
  // Checks an already parsed value, in this order: an object, one verb, every
  // key belongs to the verb, then the question text, the meanings of yes and
  // of no, the labels, threshold, pointers, model and profile.
  [[nodiscard]] static std::expected<QuestionFile, QuestionFileError> parsed(json::Json value);

  friend bool operator==(const QuestionFile&, const QuestionFile&) = default;
};

// The verb of an object: the verbs are looked for in the order decide,
// choose, tag, score; none gives NoVerb, a second one TwoVerbs.
[[nodiscard]] std::expected<Verb, QuestionFileError> verb_of(const json::Object& members);

// The member readers, each given the whole object; nothing when the member
// is missing.
namespace fields {
[[nodiscard]] std::expected<text::QuestionText, QuestionFileError> question_text(
    const json::Json& file, std::string_view verb);
// `key` is "true" or "false".
[[nodiscard]] std::expected<std::optional<text::Meaning>, QuestionFileError> meaning(
    const json::Json& file, std::string_view key);
[[nodiscard]] std::expected<std::optional<std::vector<question::Label>>, QuestionFileError>
labels_in(const json::Json& file, Verb verb);
// One member of a label map: null, text, an object or a list (choose and tag
// keep even blank text; score refuses it and keeps null as a JSON null).
[[nodiscard]] std::expected<std::optional<text::Description>, QuestionFileError> described(
    Verb verb, std::string_view label, const json::Json& value);
[[nodiscard]] std::expected<std::optional<threshold::Threshold>, QuestionFileError> threshold_in(
    const json::Json& file);
[[nodiscard]] std::expected<std::optional<std::vector<pointer::Pointer>>, QuestionFileError>
pointers_in(const json::Json& file);
[[nodiscard]] std::expected<std::optional<text::ModelName>, QuestionFileError> model_in(
    const json::Json& file);
}  // namespace fields

namespace profile {
[[nodiscard]] std::expected<std::optional<backend_profile::ProfileName>, QuestionFileError>
profile_in(const json::Json& file);
}  // namespace profile

}  // namespace velquorin::core::question_file
