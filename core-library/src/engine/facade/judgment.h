// A record's answered question read through its threshold: the receipt of
// the row that answered it, the answer, and the value and class that the
// threshold gives. What details, result documents and judged rows are made
// from.
#pragma once

#include <optional>

#include "core/answer.h"
#include "core/reply.h"
#include "core/threshold.h"
#include "engine/pipeline/receipt.h"

namespace velquorin::engine::facade {

// A row's receipt: its reply (usage, model, outcomes), the first request's
// key, the requests sent and whether every answer came from the store.
using Answered = pipeline::receipt::Receipt;

// A plain value; copies are independent.
struct Judgment {
  Answered answered;
  core::answer::Answer answer;
  // `answer` read through the threshold `make` was given.
  core::answer::Value value;
  core::answer::OutcomeClass outcome_class;

  // Nothing when the outcome failed (a failed question has no value to
  // judge); otherwise the receipt, a copy of the answer and its reading
  // through `threshold`.
  static std::optional<Judgment> make(Answered answered, const core::reply::AnswerOutcome& outcome,
                                      const std::optional<core::threshold::Threshold>& threshold);
};

}  // namespace velquorin::engine::facade
