// The `meta` object of a result document: which tool, question, backend and
// model produced an answer, what it cost, the warnings about the profile and
// batch setting in use, and the observed HTTP attempts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch.h"
#include "core/json.h"
#include "core/result.h"
#include "core/result/attempt.h"
#include "core/result/profile_warning.h"

namespace velquorin::core::result::meta {

// The batch setting a question was tuned for and the one the call ran with.
struct BatchWarning {
  batch::Setting tuned_for;
  batch::Setting running;
  friend bool operator==(const BatchWarning&, const BatchWarning&) = default;
};

// {"tuned_for":X,"running":Y}, each "max" or a number.
void write_json(json::Writer& w, const BatchWarning& b);

// Everything Meta::make takes besides the tool version, the question, the
// backend and the model.
struct Fields {
  std::uint64_t requests_sent = 0;
  bool cached = false;
  std::vector<std::string> requests;
  std::uint64_t failed_questions = 0;
  std::optional<profile_warning::ProfileWarning> profile_warning = {};
  std::optional<batch::Setting> batch_setting = {};
  std::optional<BatchWarning> batch_warning = {};
  // The byte digest of the shared context, when a context was shared.
  std::optional<std::string> context_sha256 = {};
  friend bool operator==(const Fields&, const Fields&) = default;
};

// A plain value; copies are independent.
class Meta {
 public:
  // `tool` becomes "velquorin " + version. No attempts yet.
  static Meta make(std::string_view version, std::string question_sha256, std::string url,
                   std::string model, std::optional<Usage> usage, Fields fields);

  // An empty list leaves the attempts as they are; any other list replaces
  // them.
  Meta with_attempts(std::vector<attempt::AttemptObservation> attempts) &&;

  const std::string& tool() const noexcept { return tool_; }
  const std::string& question_sha256() const noexcept { return question_sha256_; }
  const std::string& url() const noexcept { return url_; }
  const std::string& model() const noexcept { return model_; }
  const std::optional<Usage>& usage() const noexcept { return usage_; }
  const Fields& fields() const noexcept { return fields_; }
  const std::vector<attempt::AttemptObservation>& attempts() const noexcept { return attempts_; }

  friend bool operator==(const Meta&, const Meta&) = default;

 private:
  Meta() = default;
  std::string tool_;
  std::string question_sha256_;
  std::string url_;
  std::string model_;
  std::optional<Usage> usage_;
  Fields fields_;
  std::vector<attempt::AttemptObservation> attempts_;
};

// One object with tool, question_sha256, url, model, usage, requests_sent,
// cached, requests, failed_questions, profile_warning, batch_setting,
// batch_warning, context_sha256, attempts in that order; members that are
// absent (and attempts when there are none) are left out, never null.
void write_json(json::Writer& w, const Meta& m);

}  // namespace velquorin::core::result::meta
