// Question sets: several named questions asked together about every record,
// each with its own evidence pointers and threshold, with an optional backend
// profile and batch setting for the whole call. Read from a version-1 set
// document, whose members are written as question files and resolved like
// them, or built from named questions given in code.
//
// Pure: no input or output, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backend_profile.h"
#include "core/error_shape.h"
#include "core/json.h"
#include "core/pointer.h"
#include "core/question.h"
#include "core/question_file.h"
#include "core/threshold.h"

namespace velquorin::core::question_set {

// Why a question set was refused; message() gives the one sentence. A
// member path is "questions.NAME" or "questions.NAME.KEY".
struct [[nodiscard]] QuestionSetError {
  enum class Kind : std::uint8_t {
    SetNotValidJson,
    SetTooDeep,
    RepeatedName,
    SetNotObject,
    NoQuestions,
    SetStrayKey,
    RuleBroken,
    EmptyQuestions,
    BadName,
    InQuestion,
    AtPath,
    PointerClash,
    SetThreshold,
  };
  // Where the reader stopped, both from 1.
  struct SetNotValidJson {
    std::uint64_t line;
    std::uint64_t column;
    friend bool operator==(const SetNotValidJson&, const SetNotValidJson&) = default;
  };
  struct SetTooDeep {
    friend bool operator==(const SetTooDeep&, const SetTooDeep&) = default;
  };
  // The name or member path that appears twice.
  struct RepeatedName {
    std::string where;
    friend bool operator==(const RepeatedName&, const RepeatedName&) = default;
  };
  struct SetNotObject {
    friend bool operator==(const SetNotObject&, const SetNotObject&) = default;
  };
  struct NoQuestions {
    friend bool operator==(const NoQuestions&, const NoQuestions&) = default;
  };
  // The key or member path.
  struct SetStrayKey {
    std::string where;
    friend bool operator==(const SetStrayKey&, const SetStrayKey&) = default;
  };
  // The key or member path, and the rule it breaks.
  struct RuleBroken {
    std::string where;
    std::string rule;
    friend bool operator==(const RuleBroken&, const RuleBroken&) = default;
  };
  struct EmptyQuestions {
    friend bool operator==(const EmptyQuestions&, const EmptyQuestions&) = default;
  };
  // The member name.
  struct BadName {
    std::string name;
    friend bool operator==(const BadName&, const BadName&) = default;
  };
  // The member name and the question file's refusal.
  struct InQuestion {
    std::string name;
    question_file::QuestionFileError error;
    friend bool operator==(const InQuestion&, const InQuestion&) = default;
  };
  // The member path and the sentence said of it.
  struct AtPath {
    std::string where;
    std::string detail;
    friend bool operator==(const AtPath&, const AtPath&) = default;
  };
  // The member name and the last token its pointers share.
  struct PointerClash {
    std::string name;
    std::string token;
    friend bool operator==(const PointerClash&, const PointerClash&) = default;
  };
  struct SetThreshold {
    threshold::ThresholdError error;
    friend bool operator==(const SetThreshold&, const SetThreshold&) = default;
  };
  using Value = std::variant<SetNotValidJson, SetTooDeep, RepeatedName, SetNotObject, NoQuestions,
                             SetStrayKey, RuleBroken, EmptyQuestions, BadName, InQuestion, AtPath,
                             PointerClash, SetThreshold>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const QuestionSetError&, const QuestionSetError&) = default;
};
static_assert(error_shape::ModuleError<QuestionSetError>);
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::SetNotValidJson>(
    QuestionSetError::Kind::SetNotValidJson));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::SetTooDeep>(
    QuestionSetError::Kind::SetTooDeep));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::RepeatedName>(
    QuestionSetError::Kind::RepeatedName));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::SetNotObject>(
    QuestionSetError::Kind::SetNotObject));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::NoQuestions>(
    QuestionSetError::Kind::NoQuestions));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::SetStrayKey>(
    QuestionSetError::Kind::SetStrayKey));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::RuleBroken>(
    QuestionSetError::Kind::RuleBroken));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::EmptyQuestions>(
    QuestionSetError::Kind::EmptyQuestions));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::BadName>(
    QuestionSetError::Kind::BadName));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::InQuestion>(
    QuestionSetError::Kind::InQuestion));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::AtPath>(
    QuestionSetError::Kind::AtPath));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::PointerClash>(
    QuestionSetError::Kind::PointerClash));
static_assert(error_shape::at_kind<QuestionSetError, QuestionSetError::SetThreshold>(
    QuestionSetError::Kind::SetThreshold));

struct NamedQuestion {
  // One or more of a-z, 0-9, `_`.
  std::string name;
  question::Question question;
  // At least one; the empty pointer (the whole record) when none was named.
  std::vector<pointer::Pointer> pointers;
  std::optional<threshold::Threshold> threshold;
  friend bool operator==(const NamedQuestion&, const NamedQuestion&) = default;
};

// A plain value: copies are deep.
class QuestionSet {
 public:
  // One named question given in code.
  struct Part {
    std::string name;
    question::Question question;
    std::optional<threshold::Threshold> threshold;
  };

  // Reads a set document. The first fault, in this order, decides: JSON,
  // an object, `questions` present, no unknown key, `version` 1,
  // `threshold`, `profile`, `questions` a non-empty object, then each member
  // in document order (name, shape, no `model` or `profile`, the question
  // file, its resolution, its pointers). The set's threshold reaches only
  // decide members that name none of their own.
  [[nodiscard]] static std::expected<QuestionSet, QuestionSetError> parse(std::string_view text);
  // At least one part, names checked and distinct; each reads the whole
  // record. No profile and no batch.
  [[nodiscard]] static std::expected<QuestionSet, QuestionSetError> from_parts(
      std::vector<Part> parts);

  const std::vector<NamedQuestion>& questions() const noexcept { return questions_; }
  const std::optional<backend_profile::ProfileName>& profile() const noexcept { return profile_; }
  // The raw `batch` member; its reader is batch::Setting::of_json.
  const std::optional<json::Json>& batch() const noexcept { return batch_; }

  friend bool operator==(const QuestionSet&, const QuestionSet&) = default;

 private:
  QuestionSet(std::vector<NamedQuestion> questions,
              std::optional<backend_profile::ProfileName> profile, std::optional<json::Json> batch)
      : questions_(std::move(questions)), profile_(std::move(profile)), batch_(std::move(batch)) {}
  std::vector<NamedQuestion> questions_;
  std::optional<backend_profile::ProfileName> profile_;
  std::optional<json::Json> batch_;
};

// A name has one or more characters, each in a-z, 0-9 or `_`.
[[nodiscard]] std::expected<void, QuestionSetError> check_name(std::string_view name);

// The set's `threshold` member: none, a finite cut number, or a threshold
// text.
[[nodiscard]] std::expected<std::optional<threshold::Threshold>, QuestionSetError> threshold(
    const json::Json& set);
// The set's `profile` member: none or a safe profile name.
[[nodiscard]] std::expected<std::optional<backend_profile::ProfileName>, QuestionSetError> profile(
    const json::Json& set);

// The set error that reports member `name`'s question file refusal.
[[nodiscard]] QuestionSetError nested(std::string_view name,
                                      question_file::QuestionFileError error);

// Refuses two pointers of one member with the same last token (the empty
// pointer ends in the empty token): they would name one member of the
// evidence object twice.
[[nodiscard]] std::expected<void, QuestionSetError> pointer_clash(
    std::string_view name, const std::vector<pointer::Pointer>& pointers);

}  // namespace velquorin::core::question_set
