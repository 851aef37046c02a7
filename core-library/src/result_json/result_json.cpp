/*
 * Builds the velquorin.result/1 JSON text for one judged record. decision and
 * decision_with_requests first compute the question digest from the question, the threshold and
 * the run's profile, then hand off to decision_with_digest. That function gathers the meta fields
 * from the run and the judgment's reply and writes the members in a fixed order with
 * core::json::Writer. A digest or writer failure comes back as a RenderError instead of partial
 * text, and decision also returns the digest so the caller can reuse it.
 */
#include "result_json/result_json.h"

#include "core/digest.h"
#include "core/json.h"
#include "core/result.h"

namespace velquorin::result_json {

namespace {

// The profile enters the digest only as its text; the tests show that naming a profile changes the
// digest.
[[nodiscard]] std::expected<std::string, core::render::RenderError> digest_of(
    const Run& run, const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold) {
  std::optional<std::string_view> profile;
  if (run.profile) profile = run.profile->text();
  return core::digest::question_sha256_with_profile(question, threshold, profile);
}

}  // namespace

std::expected<Written, core::render::RenderError> decision(
    const Run& run, const engine::facade::Judgment& judgment,
    const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold, const core::answer::Value& value,
    const core::text::Evidence* input, std::vector<std::string> requests) {
  auto digest = digest_of(run, question, threshold);
  if (!digest) return std::unexpected(digest.error());
  // The empty braces pass no attempts, so meta carries none.
  auto document = decision_with_digest(run, judgment, question, threshold, value, input,
                                       std::move(requests), *digest, {});
  if (!document) return std::unexpected(document.error());
  // *digest was passed to decision_with_digest as a copy, so it is still whole here and can be
  // moved into the result.
  return Written{std::move(*document), std::move(*digest)};
}

std::expected<std::string, core::render::RenderError> decision_with_requests(
    const Run& run, const engine::facade::Judgment& judgment,
    const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold, const core::answer::Value& value,
    const core::text::Evidence* input, std::vector<std::string> requests) {
  auto digest = digest_of(run, question, threshold);
  if (!digest) return std::unexpected(digest.error());
  return decision_with_digest(run, judgment, question, threshold, value, input,
                              std::move(requests), std::move(*digest), {});
}

std::expected<std::string, core::render::RenderError> decision_with_digest(
    const Run& run, const engine::facade::Judgment& judgment,
    const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold, const core::answer::Value& value,
    const core::text::Evidence* input, std::vector<std::string> requests,
    std::string question_sha256, std::vector<core::result::attempt::AttemptObservation> attempts) {
  const engine::facade::Answered& answered = judgment.answered;
  std::optional<core::result::Usage> usage;
  // Only the two token counts are carried over, and only when the reply reported usage; otherwise
  // usage stays unset.
  if (answered.reply.usage) {
    usage = core::result::Usage{answered.reply.usage->input_tokens,
                                answered.reply.usage->output_tokens};
  }
  // A judgment exists only for an answered question, so none failed.
  core::result::meta::Fields fields{
      .requests_sent = answered.requests,
      .cached = answered.cached,
      .requests = std::move(requests),
      .failed_questions = 0,
      .profile_warning = run.profile_warning,
      .batch_setting = run.batch_setting,
      .batch_warning = run.batch_warning,
      .context_sha256 = run.context_sha256,
  };
  const core::result::meta::Meta meta =
      core::result::meta::Meta::make(kVersion, std::move(question_sha256), run.url,
                                     answered.reply.model, usage, std::move(fields))
          .with_attempts(std::move(attempts));

  std::string out;
  // 512 is only a starting capacity; longer documents grow the string.
  out.reserve(512);
  core::json::Writer w(out);
  w.begin_object();
  w.key("schema");
  w.string("velquorin.result/1");
  w.key("value");
  core::answer::write_json(w, value);
  // The input member exists only when a record was given; the order of these calls fixes the
  // member order that the tests compare byte for byte.
  if (input != nullptr) {
    w.key("input");
    // A text record's value is the JSON string of its text.
    w.value(input->value());
  }
  w.key("question");
  core::question::write_json(w, question);
  w.key("answer");
  core::answer::write_json(w, judgment.answer);
  w.key("threshold");
  if (threshold) {
    core::threshold::write_json(w, *threshold);
  } else {
    w.null();
  }
  w.key("meta");
  core::result::meta::write_json(w, meta);
  w.end_object();
  // The writer's failure is checked once, after everything is written; whatever partial text out
  // holds is then discarded.
  if (w.failed()) {
    return std::unexpected(core::render::RenderError(core::render::RenderError::Kind::WriterFailed));
  }
  return out;
}

}  // namespace velquorin::result_json
