// Plan construction.
#include "core/plan.h"

#include <utility>

namespace velquorin::core::plan {

// The switch names the one kind; anything else falls to std::unreachable.
std::string PlanError::message() const {
  switch (kind_) {
    case Kind::NoQuestions:
      return "a plan holds no question";
  }
  std::unreachable();
}

std::expected<Plan, PlanError> Plan::make(text::Evidence evidence, text::ModelName model,
                                          bool text_mode,
                                          std::vector<question::Question> questions) {
  // The empty list is refused before anything is moved, so the evidence and model taken by value
  // are simply dropped.
  if (questions.empty()) return std::unexpected(PlanError(PlanError::Kind::NoQuestions));
  // The constructor is private and make is the only path to it, so every Plan holds at least one
  // question.
  return Plan(std::move(evidence), std::move(model), text_mode, std::move(questions));
}

}  // namespace velquorin::core::plan
