/*
 * Turns engine judgments and answers into the public result values: core answer values become
 * Judgment and Probabilities, usage and probabilities are written as JSON, and Details gathers a
 * record's facts with its result document from result_json. Details::of builds the base details.
 * of_batch_member starts from of and rewrites the document with the batch setting, a possible
 * batch warning, the context digest and, when given, the record's evidence. of_member first checks
 * that the text can be kept as a record, makes evidence from it and hands on to of_batch_member.
 * Write failures become defects; a record that cannot be kept is refused before anything else.
 */
#include "public/results.h"

#include <utility>

#include "core/batch.h"
#include "core/records.h"
#include "core/render.h"
#include "core/result/meta.h"
#include "public/engine.h"
#include "public/results/member.h"
#include "result_json/result_json.h"

namespace velquorin::public_::results {

namespace {

// Combines the lambdas below into one visitor for std::visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

constexpr std::string_view kScalarUnwritten = "a scalar result could not be written as JSON";

std::optional<core::backend_profile::ProfileName> profile_name(
    const std::optional<core::backend_profile::BackendProfile>& profile) {
  if (!profile) return std::nullopt;
  return profile->name;
}

}  // namespace

void write_json(core::json::Writer& w, const Usage& u) {
  w.begin_object();
  w.key("input_tokens");
  w.unsigned_integer(u.input_tokens);
  w.key("output_tokens");
  w.unsigned_integer(u.output_tokens);
  w.end_object();
}

Judgment Judgment::of(const core::answer::Value& value) {
  using Kind = core::answer::Value::Kind;
  // Decisions map to outcome_class 0, 1 and 2, the order the header gives. Every listed case
  // returns; std::unreachable after each switch marks the fall-through as impossible.
  switch (value.kind()) {
    case Kind::Decision:
      switch (value.as_decision()) {
        case core::answer::Decision::Yes:
          return Judgment{Decision{0}};
        case core::answer::Decision::No:
          return Judgment{Decision{1}};
        case core::answer::Decision::Undecided:
          return Judgment{Decision{2}};
      }
      std::unreachable();
    case Kind::Pick:
      return Judgment{Choice{value.as_pick()}};
    case Kind::Tags:
      return Judgment{Tags{value.as_tags()}};
    case Kind::Score:
      return Judgment{Score{value.as_score()}};
  }
  std::unreachable();
}

Probabilities Probabilities::of(const core::answer::Answer& answer) {
  // A yes/no answer gives its single yes probability. Choice and score answers give their
  // distribution's entries, and a tag answer gives its labels.
  return std::visit(
      Overload{
          [](const core::answer::YesNo& a) { return Probabilities{a.yes}; },
          [](const core::answer::Choice& a) { return Probabilities{a.distribution.entries()}; },
          [](const core::answer::Tag& a) { return Probabilities{a.labels}; },
          [](const core::answer::Score& a) { return Probabilities{a.distribution.entries()}; },
      },
      answer.shape());
}

void write_json(core::json::Writer& w, const Probabilities& p) {
  // The variant holds either a double or the entry vector, so std::get below cannot fail once this
  // branch is passed.
  if (const double* yes = std::get_if<double>(&p.value)) {
    w.floating_or_null(*yes);
    return;
  }
  w.begin_array();
  for (const core::answer::Entry& e : std::get<std::vector<core::answer::Entry>>(p.value)) {
    w.begin_array();
    w.string(e.name);
    w.floating_or_null(e.probability);
    w.end_array();
  }
  w.end_array();
}

// Only choice and score answers carry a confidence; yes/no and tag answers give none.
std::optional<double> confidence_of(const core::answer::Answer& answer) {
  if (const auto* c = std::get_if<core::answer::Choice>(&answer.shape())) return c->confidence;
  if (const auto* s = std::get_if<core::answer::Score>(&answer.shape())) return s->confidence;
  return std::nullopt;
}

error::Error written() { return error::Error::defect("a result could not be written as JSON"); }

std::expected<Details, error::Error> Details::of(
    const velquorin::engine::facade::Judgment& judgment, const question::Question& question,
    std::string_view url, const std::optional<core::backend_profile::BackendProfile>& profile,
    std::vector<std::string> requests) {
  Details d;
  d.probabilities = Probabilities::of(judgment.answer);
  // Compares the question's profile with the backend profile's name; with no backend profile the
  // name is none.
  d.profile_warning =
      core::result::profile_warning::ProfileWarning::between(question.profile(), profile_name(profile));
  result_json::Run run{.url = std::string(url),
                       .profile = question.profile(),
                       .profile_warning = d.profile_warning};
  // This document has no evidence. of_batch_member replaces it.
  auto doc = result_json::decision(run, judgment, question.question(), question.threshold(),
                                   judgment.value, nullptr, requests);
  if (!doc) return std::unexpected(written());
  d.document = std::move(doc->document);
  d.question_sha256 = std::move(doc->question_sha256);
  d.answer = Judgment::of(judgment.value);
  // Only a score answer has a modal level.
  if (const auto* s = std::get_if<core::answer::Score>(&judgment.answer.shape())) d.level = s->level;
  d.confidence = confidence_of(judgment.answer);
  const velquorin::engine::facade::Answered& answered = judgment.answered;
  // Usage is set only when the reply reported it.
  if (answered.reply.usage) {
    d.usage = Usage{answered.reply.usage->input_tokens, answered.reply.usage->output_tokens};
  }
  d.model = answered.reply.model;
  d.requests_sent = answered.requests;
  d.cached = answered.cached;
  d.url = std::string(url);
  // `requests` was read by the document call above, so moving it must stay after that call.
  d.requests = std::move(requests);
  return d;
}

std::expected<Details, error::Error> Details::of_batch_member(
    const member::Member& member, const core::text::Evidence* evidence,
    const question::Question& question, std::string_view url,
    const std::optional<core::backend_profile::BackendProfile>& profile, std::uint64_t batch,
    const std::optional<std::string>& context_sha256) {
  auto made = of(member.judgment, question, url, profile, member.requests);
  if (!made) return made;
  Details d = std::move(*made);

  // A batch of 0 means unlimited and becomes Setting::max(); batch 8 becomes a count of 8.
  const core::batch::Setting running =
      batch == 0 ? core::batch::Setting::max() : *core::batch::Setting::of_count(batch);
  std::optional<core::batch::Setting> named;
  if (question.settings()) {
    // A batch named in the question's own settings; of_json may yield none.
    if (const core::json::Json* b = question.settings()->member("batch")) {
      named = core::batch::Setting::of_json(*b);
    }
  }
  std::optional<core::result::meta::BatchWarning> warning;
  // A warning arises only when the question names a batch or has a threshold, and the unnamed case
  // counts as 1. Example: a thresholded question with no named batch run at batch 0 compares count
  // 1 with max and warns {1, max}; run at batch 1 it does not warn.
  if (named || question.threshold()) {
    const core::batch::Setting tuned = named ? *named : *core::batch::Setting::of_count(1);
    if (tuned != running) warning = core::result::meta::BatchWarning{tuned, running};
  }
  result_json::Run run{.url = std::string(url),
                       .profile = question.profile(),
                       .profile_warning = d.profile_warning,
                       .batch_setting = running,
                       .batch_warning = warning,
                       .context_sha256 = context_sha256};
  const velquorin::engine::facade::Judgment& j = member.judgment;
  // With evidence, the document without the record is kept in `scalar`. In every case the document
  // from `of` is replaced by the one written here.
  if (evidence != nullptr) {
    auto scalar = result_json::decision_with_requests(
        run, j, question.question(), question.threshold(), j.value, nullptr, member.requests);
    if (!scalar) return std::unexpected(error::Error::defect(kScalarUnwritten));
    d.scalar = std::move(*scalar);
  }
  auto full = result_json::decision_with_requests(
      run, j, question.question(), question.threshold(), j.value, evidence, member.requests);
  if (!full) return std::unexpected(written());
  d.document = std::move(*full);
  return d;
}

std::expected<void, error::Error> record_kept(std::string_view text) {
  // A byte grows to at most six once quoted ("\u001f"): a text that stays
  // under the limit even so is not quoted just to be measured.
  if (text.size() <= (core::records::kMaxRecordBytes - 2) / 6) return {};
  // A longer text is really quoted and read as one whole-input record, and that reading's refusal
  // (a record that is too long, say) is returned.
  auto quoted = core::render::json_line(core::json::Json(std::string(text)));
  if (!quoted) return std::unexpected(error::Error::usage("a record cannot be written as JSON"));
  auto reading = core::records::Reading::make(core::records::Mode::WholeInput, {});
  // The mode and the empty pointer list are fixed here, so a refusal is a defect.
  if (!reading) return std::unexpected(error::Error::defect("JSON record reading was refused"));
  auto record = reading->record(*quoted);
  if (!record) return std::unexpected(error::Error::from(record.error()));
  return {};
}

std::expected<Details, error::Error> Details::of_member(
    member::Member member, std::string_view text, const question::Question& question,
    std::string_view url, const std::optional<core::backend_profile::BackendProfile>& profile,
    std::uint64_t batch, const std::optional<std::string>& context_sha256) {
  // Runs before evidence is made, so an oversized record fails first. The evidence is a local
  // whose address of_batch_member uses only during the call.
  if (auto kept = record_kept(text); !kept) return std::unexpected(std::move(kept.error()));
  // A whole input without field pointers stays the text it was given, so the
  // record's evidence is the text itself rather than its quoted form.
  auto evidence = engine::evidence(text, "a record");
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  return of_batch_member(member, &*evidence, question, url, profile, batch, context_sha256);
}

}  // namespace velquorin::public_::results
