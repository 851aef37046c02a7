/*
 * Builds the observation of one answered or failed question from a reply. An annotated record's
 * entry goes the same way, wrapped first in a one-outcome reply. When several questions share one
 * reply, share splits its request and token counts among them. A question event is written as one
 * JSON object with byte-ordered keys. observe_question feeds the stage questions of recognize and
 * relate runs to the call's observer, failing with engine defects instead of public errors.
 */
#include "public/results/observation.h"

#include <utility>
#include <variant>

#include "core/digest.h"
#include "public/options.h"

namespace velquorin::public_::results::observation {

std::uint64_t share(std::uint64_t total, std::uint64_t parts, std::uint64_t position) noexcept {
  // Treating 0 parts as 1 avoids a division by zero and gives the whole total to position 0.
  if (parts == 0) parts = 1;
  // Splitting 10 among 3 parts gives 4 to position 0 and 3 to positions 1 and 2, summing back to
  // 10.
  return total / parts + (position < total % parts ? 1 : 0);
}

std::expected<ObservedQuestion, error::Error> ObservedQuestion::from_reply(
    const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold,
    std::optional<std::string_view> profile, std::string_view url,
    const core::reply::AnswerOutcome& outcome, const core::reply::Reply& reply,
    std::string request, std::uint64_t requests_sent, bool cached, std::uint64_t parts,
    std::uint64_t position) {
  auto digest = core::digest::question_sha256_with_profile(question, threshold, profile);
  // A digest that cannot be written is the only failure, and nothing else is computed before it.
  if (!digest) return std::unexpected(error::Error::defect("a question digest could not be written"));
  ObservedQuestion o;
  o.question_sha256 = std::move(*digest);
  // An outcome with an answer fills the judgment, probabilities and confidence; one without
  // records its cause and counts one failed question.
  if (const core::answer::Answer* answer = outcome.answer()) {
    o.answer = Judgment::of(answer->read(threshold).value);
    o.probabilities = Probabilities::of(*answer);
    o.confidence = confidence_of(*answer);
  } else {
    o.failed = outcome.cause();
    o.failed_questions = 1;
  }
  o.model = reply.model;
  o.url = std::string(url);
  // One request digest is recorded per observation, even when several parts share that request.
  o.requests.push_back(std::move(request));
  // Requests sent and tokens are this question's share, so summing over every position of the
  // parts gives back the reply's totals.
  o.requests_sent = share(requests_sent, parts, position);
  if (reply.usage) {
    o.usage = Usage{share(reply.usage->input_tokens, parts, position),
                    share(reply.usage->output_tokens, parts, position)};
  }
  o.cached = cached;
  return o;
}

std::expected<ObservedQuestion, error::Error> ObservedQuestion::from_annotated(
    const core::result::AnnotatedEntry& entry, std::optional<std::string_view> profile,
    std::string_view url, std::string_view model, std::optional<core::result::Usage> usage,
    std::uint64_t requests_sent, bool cached) {
  using Entry = core::result::AnnotatedEntry;
  const core::question::Question* question = nullptr;
  std::optional<core::threshold::Threshold> threshold;
  std::string request;
  std::optional<core::reply::AnswerOutcome> outcome;
  // Only an answered entry carries a threshold, so a failed entry leaves it empty; both branches
  // set question, request and outcome before they are read below.
  if (const auto* answered = std::get_if<Entry::Answered>(&entry.value)) {
    question = &answered->question;
    threshold = answered->threshold;
    request = answered->request;
    outcome.emplace(answered->answer);
  } else {
    const auto& failed = std::get<Entry::Failed>(entry.value);
    question = &failed.question;
    request = failed.request;
    outcome.emplace(failed.cause);
  }
  // The reply holds only this entry's outcome with the member's model and usage; parts 1 and
  // position 0 make every share the whole count.
  core::reply::Reply reply{{*outcome}, std::string(model), usage};
  return from_reply(*question, threshold, profile, url, *outcome, reply, std::move(request),
                    requests_sent, cached, 1, 0);
}

core::answer::Value bare(const Judgment& judgment) {
  using core::answer::Decision;
  using core::answer::Value;
  if (const auto* d = std::get_if<Judgment::Decision>(&judgment.value)) {
    // Decision classes 0 and 1 map to Yes and No; any other class is Undecided.
    if (d->outcome_class == 0) return Value::decision(Decision::Yes);
    if (d->outcome_class == 1) return Value::decision(Decision::No);
    return Value::decision(Decision::Undecided);
  }
  if (const auto* c = std::get_if<Judgment::Choice>(&judgment.value)) return Value::pick(c->label);
  if (const auto* s = std::get_if<Judgment::Score>(&judgment.value)) return Value::score(s->level);
  // Decision, Choice and Score are tested first, so std::get takes Tags here and would throw
  // std::bad_variant_access on any other alternative.
  return Value::tags(std::get<Judgment::Tags>(judgment.value).labels);
}

std::expected<std::string, error::Error> serialize(const RecordObservation& event) {
  // A value event carries no question and so has no JSON form.
  if (event.question == nullptr) {
    return std::unexpected(error::Error::defect("a row event has no JSON form"));
  }
  const ObservedQuestion& q = *event.question;
  std::string out;
  core::json::Writer w(out);
  // Keys are written in byte order of their names, as the header lists them; a new key goes in its
  // sorted place.
  w.begin_object();
  if (q.answer) {
    w.key("answer");
    core::answer::write_json(w, bare(*q.answer));
  }
  w.key("cached");
  w.boolean(q.cached);
  if (q.confidence) {
    w.key("confidence");
    w.floating_or_null(*q.confidence);
  }
  if (q.failed) {
    w.key("failed");
    core::reply::write_json(w, core::reply::BackendFailure{*q.failed});
  }
  w.key("failed_questions");
  w.unsigned_integer(q.failed_questions);
  w.key("index");
  w.unsigned_integer(event.index);
  if (event.member) {
    w.key("member");
    w.string(*event.member);
  }
  w.key("model");
  w.string(q.model);
  w.key("position");
  w.unsigned_integer(event.position);
  if (q.probabilities) {
    w.key("probabilities");
    write_json(w, *q.probabilities);
  }
  w.key("question_sha256");
  w.string(q.question_sha256);
  w.key("requests");
  w.begin_array();
  for (const std::string& r : q.requests) w.string(r);
  w.end_array();
  w.key("requests_sent");
  w.unsigned_integer(q.requests_sent);
  if (event.stage) {
    w.key("stage");
    w.string(*event.stage);
  }
  w.key("url");
  w.string(q.url);
  if (q.usage) {
    w.key("usage");
    write_json(w, *q.usage);
  }
  w.end_object();
  // Writer errors are checked once, after the object is closed, and become the same defect as a
  // value event.
  if (w.failed()) return std::unexpected(error::Error::defect("a row event has no JSON form"));
  return out;
}

std::expected<void, velquorin::engine::error::Error> observe_question(
    options::Stop& stop, std::string_view url,
    const velquorin::engine::facade::observe::Question& event) {
  using velquorin::engine::error::Defect;
  // Without an observer nothing is computed, not even the digest.
  if (!stop.has_observer()) return {};
  const velquorin::engine::facade::Answered& answered = event.receipt;
  // The observation is built from a single outcome, so a reply with any other count is a defect.
  if (answered.reply.outcomes.size() != 1) {
    return std::unexpected(Defect{"an observed question has more than one answer"});
  }
  // Stage questions have no threshold and no profile; the receipt's key serves as the request
  // digest and its request count is taken whole.
  auto observed = ObservedQuestion::from_reply(event.question, std::nullopt, std::nullopt, url,
                                               answered.reply.outcomes.front(), answered.reply,
                                               answered.key, answered.requests, answered.cached,
                                               1, 0);
  if (!observed) {
    return std::unexpected(Defect{"an observed question digest could not be written"});
  }
  // The event borrows observed, which lives only until this function returns, so the observer may
  // not keep the pointer.
  stop.observe(RecordObservation{
      .question = &*observed,
      .stage = std::string(velquorin::engine::facade::observe::name(event.stage)),
      .position = event.position});
  // A panic inside the observer is seen only after observe returns, and is reported as a defect.
  if (stop.observer_panicked()) return std::unexpected(Defect{"the question observer panicked"});
  return {};
}

}  // namespace velquorin::public_::results::observation
