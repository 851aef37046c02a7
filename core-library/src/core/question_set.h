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
#include <vector>

#include "core/backend_profile.h"
#include "core/json.h"
#include "core/pointer.h"
#include "core/question.h"
#include "core/question_file.h"
#include "core/threshold.h"

namespace velquorin::core::question_set {

enum class QuestionSetErrorKind : std::uint8_t {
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

// Why a question set was refused. Which fields are set depends on the kind;
// message() gives the one sentence. A member path is "questions.NAME" or
// "questions.NAME.KEY".
struct QuestionSetError {
  QuestionSetErrorKind kind;
  // SetNotValidJson: where the reader stopped.
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  // RepeatedName: the name or member path. SetStrayKey, RuleBroken, AtPath:
  // the key or member path. BadName, InQuestion, PointerClash: the member
  // name.
  std::string where = {};
  // RuleBroken: the rule. AtPath: the message. PointerClash: the shared last
  // token.
  std::string detail = {};
  // InQuestion.
  std::optional<question_file::QuestionFileError> inner = {};
  // SetThreshold.
  threshold::ThresholdError threshold = threshold::ThresholdError::Syntax;

  std::string message() const;
  friend bool operator==(const QuestionSetError&, const QuestionSetError&) = default;
};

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
  static std::expected<QuestionSet, QuestionSetError> parse(std::string_view text);
  // At least one part, names checked and distinct; each reads the whole
  // record. No profile and no batch.
  static std::expected<QuestionSet, QuestionSetError> from_parts(std::vector<Part> parts);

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
std::expected<void, QuestionSetError> check_name(std::string_view name);

// The set's `threshold` member: none, a finite cut number, or a threshold
// text.
std::expected<std::optional<threshold::Threshold>, QuestionSetError> threshold(
    const json::Json& set);
// The set's `profile` member: none or a safe profile name.
std::expected<std::optional<backend_profile::ProfileName>, QuestionSetError> profile(
    const json::Json& set);

// The set error that reports member `name`'s question file refusal.
QuestionSetError nested(std::string_view name, question_file::QuestionFileError error);

// Refuses two pointers of one member with the same last token (the empty
// pointer ends in the empty token): they would name one member of the
// evidence object twice.
std::expected<void, QuestionSetError> pointer_clash(std::string_view name,
                                                    const std::vector<pointer::Pointer>& pointers);

}  // namespace velquorin::core::question_set
