/*
 * Turns one record's text into the wire questions for a single question, turns that record's
 * answers back into a row, and converts a failed record into its public error. Decisions::asks
 * checks the text as evidence and, once keep_records() was called, whether a row could keep it. It
 * then plans the record either quoted beside the shared context, checked against the engine's
 * profile, or as the evidence itself, and packs the plan against the backend address.
 * Decisions::row reads the one outcome, builds the receipt and collects one digest per answer; a
 * failed outcome becomes a Miss that keeps the whole row. failure and packed map each failure
 * variant to an error::Error.
 */
#include "public/asking.h"

#include <span>
#include <utility>

#include "core/batch.h"
#include "core/json.h"
#include "core/plan.h"
#include "engine/error.h"
#include "engine/pipeline/receipt.h"
#include "public/engine.h"
#include "public/results.h"

namespace velquorin::public_::asking {

namespace ee = velquorin::engine::error;

namespace {

// Wraps an error as the error alternative of a Miss, so every refusal in asks() and row() is a
// single return.
std::unexpected<Miss> refused(error::Error e) { return std::unexpected(Miss{std::move(e)}); }

// A quoted record's refusal: a profile limit is the engine's own error, so it
// reads as the profile's and not as the caller's fault.
[[nodiscard]] error::Error batch_refusal(const core::batch::BatchError& e) {
  // Only the profile-limit alternative is rebuilt, field by field, as the engine's ProfileLimit;
  // every other batch error goes through Error::from unchanged.
  if (const auto* over = std::get_if<core::batch::BatchError::ProfileLimit>(&e.value)) {
    return error::Error::from(ee::ProfileLimit{over->profile, over->limit, over->which, over->found});
  }
  return error::Error::from(e);
}

}  // namespace

// Leaves the row intact, so member() can still copy `requests` after judging.
std::optional<velquorin::engine::facade::Judgment> Decided::judgment(
    const std::optional<core::threshold::Threshold>& threshold) const& {
  return velquorin::engine::facade::Judgment::make(answered, outcome, threshold);
}

// Moves the receipt out, leaving `answered` moved-from; only a row that is being given up should
// take this overload.
std::optional<velquorin::engine::facade::Judgment> Decided::judgment(
    const std::optional<core::threshold::Threshold>& threshold) && {
  return velquorin::engine::facade::Judgment::make(std::move(answered), outcome, threshold);
}

std::expected<results::member::Member, error::Error> Decided::member(
    const std::optional<core::threshold::Threshold>& threshold) const {
  // Goes through the const& overload so the Decided stays usable; a missing judgment is the only
  // way this fails.
  std::optional<velquorin::engine::facade::Judgment> judged = judgment(threshold);
  if (!judged) return std::unexpected(error::Error::defect("a failed question has no member"));
  return results::member::Member{std::move(*judged), requests};
}

std::expected<results::observation::ObservedQuestion, error::Error> Decided::observed(
    const question::Question& question, std::string_view url) const {
  // The profile's text is passed only when the question names a profile; otherwise from_reply gets
  // none.
  std::optional<std::string_view> profile;
  if (question.profile()) profile = question.profile()->text();
  auto o = results::observation::ObservedQuestion::from_reply(
      question.question(), question.threshold(), profile, url, outcome, answered.reply,
      answered.key, answered.requests, answered.cached, 1, 0);
  if (!o) return o;
  // The digests from from_reply are replaced with the row's own, one per wire answer. A two-label
  // tag question sent in one request therefore still reports two digests.
  o->requests = requests;
  return o;
}

Decisions Decisions::make(const core::backend::Backend& backend,
                          std::optional<core::backend_profile::BackendProfile> profile,
                          const question::Question& question,
                          std::optional<core::text::Evidence> context) {
  // The constructor is private, so make is the only way to build a Decisions; the backend's
  // address is copied out as a plain string.
  return Decisions(std::move(profile), backend.model, backend.text_mode, backend.url.text(),
                   std::move(context), question.question());
}

std::expected<std::vector<core::pack::Ask>, Miss> Decisions::asks(const Text& record) {
  // A blank record such as "   \n\t" is refused here, before the keep check and before any plan
  // exists, so nothing is sent for it.
  auto evidence = engine::evidence(record.text, "a record");
  if (!evidence) return refused(std::move(evidence.error()));
  if (keeps_records_) {
    if (auto kept = results::record_kept(record.text); !kept) return refused(std::move(kept.error()));
  }

  std::optional<core::plan::Plan> plan;
  if (context_) {
    // A null pointer means quoted_plan_of checks the record against no profile.
    const core::backend_profile::BackendProfile* profile = profile_ ? &*profile_ : nullptr;
    // The record goes in as a JSON string and is quoted into the question text, for example "The
    // text is \"apple\". is it red?", while the context is the evidence.
    auto quoted = core::batch::quoted_plan_of(model_, text_mode_, *evidence,
                                              core::json::Json(record.text), context_,
                                              {question_}, profile);
    if (!quoted) return refused(batch_refusal(quoted.error()));
    plan = std::move(*quoted);
  } else {
    // Without a shared context each record's text is its request state.
    auto made = core::plan::Plan::make(std::move(*evidence), model_, text_mode_, {question_});
    if (!made) return refused(error::Error::defect("a record was planned without its question"));
    plan = std::move(*made);
  }

  auto wire = core::pack::asks(url_, *plan);
  if (!wire) return refused(error::Error::defect("a request could not be written as JSON"));
  return std::move(*wire);
}

// GCC 12 at -O3 reports payloads of the refusal's variant, and the index
// of a failed outcome's Answer alternative, as maybe used uninitialized when
// they move into the error: a variant's move reads only its active
// alternative.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::expected<Decided, Miss> Decisions::row(
    const Text&, std::vector<velquorin::engine::pipeline::Answered> answers) {
  // A one-element span over question_: the answers of every wire ask of this record are read back
  // into outcomes for that single question.
  auto outcomes =
      velquorin::engine::pipeline::receipt::read(std::span(&question_, 1), answers);
  if (!outcomes) return refused(error::Error::from(ee::RefusedReply{std::move(outcomes.error())}));
  // One question goes in, so anything other than exactly one outcome is a defect.
  if (outcomes->size() != 1) {
    return refused(error::Error::defect("a question read more than one outcome"));
  }
  // The outcome is copied out before the outcomes are moved into the receipt.
  core::reply::AnswerOutcome outcome = outcomes->front();
  auto receipt = velquorin::engine::pipeline::receipt::receipt(answers, std::move(*outcomes));
  if (!receipt) return refused(error::Error::from(std::move(receipt.error())));

  // The receipt takes the outcomes, not the answers, so the answers are still intact here. A
  // three-label tag question gives three hex digests, in ask order.
  std::vector<std::string> requests;
  requests.reserve(answers.size());
  for (const velquorin::engine::pipeline::Answered& a : answers) requests.push_back(a.key.hex());

  // A Decided is built even for a failed outcome, so an Unanswered miss still carries the receipt,
  // the cause and the digests that observed() reports.
  Decided decided{std::move(*receipt), std::move(outcome), std::move(requests)};
  if (!decided.outcome.answered()) {
    return std::unexpected(Miss{Miss::Unanswered{std::move(decided)}});
  }
  return decided;
}
#pragma GCC diagnostic pop

// Replaces an Unanswered miss. The tests expect kind Backend and no retry for this error.
error::Error backend_failed() {
  return error::Error::of(error::Kind::Backend, "a backend question failed in a batch");
}

error::Error packed(const core::pack::packer::PackError& refusal) {
  using Refusal = core::pack::packer::PackError;
  // The switch covers both refusal kinds; reaching the end would mean kind() returned a kind not
  // listed.
  switch (refusal.kind()) {
    case Refusal::Kind::Profile:
      return error::Error::from(ee::packed(refusal));
    case Refusal::Kind::Limit: {
      // A Limit kind means the Limit alternative is held. Its limit, value and limit kind become a
      // ContextOverLimit; for example, a limit of 3 questions with 4 found reads "the context's
      // request passes its limit of 3 questions: 4".
      const auto& limit = std::get<Refusal::Limit>(refusal.value);
      return error::Error::from(core::batch::BatchError{
          core::batch::BatchError::ContextOverLimit{limit.limit, limit.value, limit.limit_kind}});
    }
  }
  std::unreachable();
}

error::Error failure(Failed failed) {
  struct Visit {
    // Takes each alternative by non-const reference, so errors can be moved out of `failed`, which
    // this function owns because it was passed by value.
    [[nodiscard]] error::Error operator()(Failed::Miss& m) const {
      // A Miss that holds an error is returned as is; an Unanswered miss drops its row and becomes
      // backend_failed().
      if (auto* e = std::get_if<error::Error>(&m.value.value)) return std::move(*e);
      return backend_failed();
    }
    [[nodiscard]] error::Error operator()(Failed::Pack& p) const { return packed(p.refusal); }
    [[nodiscard]] error::Error operator()(Failed::Request& r) const {
      return error::Error::from(std::move(r.error));
    }
    [[nodiscard]] error::Error operator()(Failed::Run& r) const {
      return error::Error::from(std::move(r.error));
    }
  };
  return std::visit(Visit{}, failed.value);
}

}  // namespace velquorin::public_::asking
