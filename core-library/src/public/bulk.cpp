/*
 * Reads one record's row into its judgment and picks the batch a call uses. judged first finds a
 * decided row, either from an answer or from an unanswered miss, so a reply that was read can
 * still be observed before its failure is returned. Each observation runs only when the stop has
 * an observer, and each is followed by a check for a faulted observer. The two batch selectors
 * rank the call option above the engine setting above the file's or set's member, and count_of
 * maps "max" to 0 at every rank.
 */
#include "public/bulk.h"

#include <utility>

#include "core/question_file.h"

namespace velquorin::public_::bulk {

namespace {
// "max" maps to 0, the same value as no batch at all, yet it is still returned at its own rank, so
// a max call option hides a lower rank's count.
std::uint64_t count_of(const core::batch::Setting& s) { return s.is_max() ? 0 : s.count(); }
}  // namespace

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
  // Refused rows, and failures from before the question was read, have nothing to observe, so they
  // become the public error at once.
  if (decided == nullptr) return std::unexpected(asking::failure(std::move(outcome.error())));

  if (stop.has_observer()) {
    auto observed = decided->observed(question, backend.url.text());
    if (!observed) return std::unexpected(std::move(observed.error()));
    stop.observe(results::observation::RecordObservation{.question = &*observed, .index = index});
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  // Unanswered rows end here, after their question event; only answered rows go on to a judgment
  // and a value event.
  if (!outcome) return std::unexpected(asking::failure(std::move(outcome.error())));

  // The row is the call's own from here on: its receipt moves into the
  // judgment instead of being copied.
  std::optional<velquorin::engine::facade::Judgment> judgment =
      std::move(*outcome).judgment(question.threshold());
  if (!judgment) return std::unexpected(error::Error::defect("an answered row held no answer"));
  if (stop.has_observer()) {
    const results::Judgment value = results::Judgment::of(judgment->value);
    stop.observe(results::observation::RecordObservation{
        .value_event = results::observation::ValueEvent::Judged, .index = index, .judged = &value});
    if (stop.observer_panicked()) return std::unexpected(error::Error::cancelled());
  }
  return std::move(*judgment);
}

error::Error invalid_answer() { return asking::backend_failed(); }

std::expected<std::uint64_t, error::Error> selected_batch(
    const question::Question& question, const options::CallOptions& options,
    const std::optional<core::batch::Setting>& engine_batch) {
  if (options.batch) return count_of(*options.batch);
  if (engine_batch) return count_of(*engine_batch);
  const core::json::Json* member =
      question.settings() ? question.settings()->member("batch") : nullptr;
  if (member == nullptr) return 0;
  // The member is parsed only at this lowest rank, so a malformed `batch` member is never an error
  // while a call option or engine setting is present; selected_set_batch below keeps the same
  // rule.
  if (const auto setting = core::batch::Setting::of_json(*member)) return count_of(*setting);
  return std::unexpected(error::Error::from(core::question_file::QuestionFileError{
      core::question_file::QuestionFileError::WrongShape{"batch",
                                                         core::question_file::rule_for("batch")}}));
}

std::expected<std::uint64_t, error::Error> selected_set_batch(
    const core::question_set::QuestionSet& set, const options::CallOptions& options,
    const std::optional<core::batch::Setting>& engine_batch) {
  if (options.batch) return count_of(*options.batch);
  if (engine_batch) return count_of(*engine_batch);
  if (!set.batch()) return 0;
  if (const auto setting = core::batch::Setting::of_json(*set.batch())) return count_of(*setting);
  using SetError = core::question_set::QuestionSetError;
  return std::unexpected(error::Error::from(
      SetError{SetError::RuleBroken{"batch", "takes max or a whole number of at least 1"}}));
}

}  // namespace velquorin::public_::bulk
