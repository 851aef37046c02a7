/*
 * Makes a Judgment from one outcome of a receipt. An outcome without an answer gives nothing;
 * otherwise the answer is copied and read through the threshold, and the reading's value and class
 * are moved in.
 */
#include "engine/facade/judgment.h"

#include <utility>

namespace velquorin::engine::facade {

std::optional<Judgment> Judgment::make(Answered answered,
                                       const core::reply::AnswerOutcome& outcome,
                                       const std::optional<core::threshold::Threshold>& threshold) {
  const core::answer::Answer* answer = outcome.answer();
  if (answer == nullptr) return std::nullopt;
  core::answer::Reading reading = answer->read(threshold);
  return Judgment{std::move(answered), *answer, std::move(reading.value), reading.outcome_class};
}

}  // namespace velquorin::engine::facade
