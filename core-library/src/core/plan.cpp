// Plan construction.
#include "core/plan.h"

namespace velquorin::core::plan {

std::optional<Plan> Plan::make(text::Evidence evidence, text::ModelName model, bool text_mode,
                               std::vector<question::Question> questions) {
  if (questions.empty()) return std::nullopt;
  return Plan(std::move(evidence), std::move(model), text_mode, std::move(questions));
}

}  // namespace velquorin::core::plan
