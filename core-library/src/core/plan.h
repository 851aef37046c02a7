// A plan: the questions to ask about one piece of evidence, with the model to
// ask and how to write the questions' texts. Every path that asks questions
// builds plans; the request writer reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/error_shape.h"
#include "core/question.h"
#include "core/text.h"

namespace velquorin::core::plan {

// Why a plan could not be made. Every caller builds its question list
// itself, so the one kind is that caller's fault, and each words it as its
// own ("find planned no question", a defect, ...).
class [[nodiscard]] PlanError {
 public:
  enum class Kind : std::uint8_t {
    // The question list was empty.
    NoQuestions,
  };

  explicit PlanError(Kind kind) noexcept : kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  // "a plan holds no question".
  std::string message() const;

  friend bool operator==(const PlanError&, const PlanError&) = default;

 private:
  Kind kind_;
};
static_assert(error_shape::ModuleError<PlanError>);

// Holds at least one question. A plain value.
class Plan {
 public:
  // NoQuestions when `questions` is empty (everything given is then
  // dropped). `text_mode` comes from the resolved backend and chooses how
  // meanings and descriptions are written in the wire questions.
  [[nodiscard]] static std::expected<Plan, PlanError> make(
      text::Evidence evidence, text::ModelName model, bool text_mode,
      std::vector<question::Question> questions);

  const text::ModelName& model() const noexcept { return model_; }
  // In the order in which their wire questions are written; never empty.
  const std::vector<question::Question>& questions() const noexcept { return questions_; }
  // The questions, moved out of a plan that is no longer needed.
  std::vector<question::Question> take_questions() && noexcept { return std::move(questions_); }
  // Becomes the request state.
  const text::Evidence& evidence() const noexcept { return evidence_; }
  bool text_mode() const noexcept { return text_mode_; }

  friend bool operator==(const Plan&, const Plan&) = default;

 private:
  Plan(text::Evidence evidence, text::ModelName model, bool text_mode,
       std::vector<question::Question> questions)
      : model_(std::move(model)),
        questions_(std::move(questions)),
        evidence_(std::move(evidence)),
        text_mode_(text_mode) {}
  text::ModelName model_;
  std::vector<question::Question> questions_;
  text::Evidence evidence_;
  bool text_mode_;
};

}  // namespace velquorin::core::plan
