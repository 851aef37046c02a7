// The result document "velquorin.result/1": one self-describing JSON object
// per record that names the value, the record, the question, the answer's
// detail, the threshold and how the answer came about (the `meta` object),
// so that the document alone tells what was asked and how it was answered.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/answer.h"
#include "core/backend_profile.h"
#include "core/batch.h"
#include "core/question.h"
#include "core/render.h"
#include "core/result/attempt.h"
#include "core/result/meta.h"
#include "core/result/profile_warning.h"
#include "core/text.h"
#include "core/threshold.h"
#include "engine/facade/judgment.h"

namespace velquorin::result_json {

// The tool version every document names in `meta.tool`.
inline constexpr std::string_view kVersion = "0.1.2";

// What the call contributes to a record's document besides the judgment.
struct Run {
  // The backend address the question was sent to.
  std::string url;
  // The profile the question was tuned for; part of the question's digest.
  std::optional<core::backend_profile::ProfileName> profile = {};
  std::optional<core::result::profile_warning::ProfileWarning> profile_warning = {};
  std::optional<core::batch::Setting> batch_setting = {};
  std::optional<core::result::meta::BatchWarning> batch_warning = {};
  // The byte digest of the shared context, when the call shared one.
  std::optional<std::string> context_sha256 = {};
};

// The document text and the question digest its `meta` names.
struct Written {
  std::string document;
  std::string question_sha256;
};

// Writes the document of one judged record: members schema, value, input
// (only with an input record: a text as a JSON string, a JSON record as
// itself), question, answer, threshold (null without one) and meta, compact,
// in that order. The question digest covers the question, the threshold and
// the run's profile. `meta` takes its model, usage, requests sent and cached
// flag from the judgment's receipt, and `requests` as the request
// identifiers. The writer's failure when the digest or the document cannot
// be written; the caller words it as its own defect.
[[nodiscard]] std::expected<Written, core::render::RenderError> decision(
    const Run& run, const engine::facade::Judgment& judgment,
    const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold, const core::answer::Value& value,
    const core::text::Evidence* input, std::vector<std::string> requests);

// As decision, the document alone.
[[nodiscard]] std::expected<std::string, core::render::RenderError> decision_with_requests(
    const Run& run, const engine::facade::Judgment& judgment,
    const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold, const core::answer::Value& value,
    const core::text::Evidence* input, std::vector<std::string> requests);

// As decision_with_requests with the question digest already computed, and
// the HTTP attempts behind the record listed in `meta.attempts` (left out
// when there are none).
[[nodiscard]] std::expected<std::string, core::render::RenderError> decision_with_digest(
    const Run& run, const engine::facade::Judgment& judgment,
    const core::question::Question& question,
    const std::optional<core::threshold::Threshold>& threshold, const core::answer::Value& value,
    const core::text::Evidence* input, std::vector<std::string> requests,
    std::string question_sha256, std::vector<core::result::attempt::AttemptObservation> attempts);

}  // namespace velquorin::result_json
