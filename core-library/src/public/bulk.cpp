#include "public/bulk.h"

#include <utility>

namespace velquorin::public_::bulk {

std::expected<velquorin::engine::facade::Judgment, error::Error> judged(
    options::Stop& stop, const question::Question& question,
    const core::backend::Backend& backend, std::uint64_t index,
    velquorin::engine::pipeline::RowResult<asking::Decisions> outcome) {
  // The row the record's reply gave, answered or not; none when the record
  // was refused or failed before its question was read.
  const asking::Decided* decided = nullptr;
  if (outcome) {
    decided = &*outcome;
  } else if (auto* miss = std::get_if<asking::Failed::Miss>(&outcome.error().value)) {
    if (auto* unanswered = std::get_if<asking::Miss::Unanswered>(&miss->value.value)) {
      decided = &unanswered->decided;
    }
  }
  if (decided == nullptr) return std::unexpected(asking::failure(std::move(outcome.error())));

  if (stop.has_observer()) {
    auto observed = decided->observed(question, backend.url.text());
    if (!observed) return std::unexpected(std::move(observed.error()));
    stop.observe(results::observation::RecordObservation{.question = &*observed, .index = index});
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  if (!outcome) return std::unexpected(asking::failure(std::move(outcome.error())));

  std::optional<velquorin::engine::facade::Judgment> judgment =
      decided->judgment(question.threshold());
  if (!judgment) return std::unexpected(error::Error::defect("an answered row held no answer"));
  if (stop.has_observer()) {
    const results::Judgment value = results::Judgment::of(judgment->value);
    stop.observe(results::observation::RecordObservation{
        .value_event = results::observation::ValueEvent::Judged, .index = index, .judged = &value});
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  return std::move(*judgment);
}

}  // namespace velquorin::public_::bulk
