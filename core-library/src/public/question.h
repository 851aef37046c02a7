// The public question: a core question together with the kind of operation
// it serves, its threshold and the backend choices its question file named;
// the descriptions that labels, options and levels carry; single cuts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend_profile.h"
#include "core/json.h"
#include "core/question.h"
#include "core/text.h"
#include "core/threshold.h"
#include "public/error.h"

namespace velquorin::public_::question {

// What a question is for. Banded is a decide question read through a band;
// FindNone a find question that also offers "none of these".
enum class Kind : std::uint8_t { Decide, Banded, Choose, Tag, Score, Rank, Find, FindNone };

// "Decide", "Banded", "Choose", "Tag", "Score", "Rank", "Find", "FindNone".
std::string_view name(Kind kind) noexcept;

// A description's JSON value and the same value as one line of JSON text.
class Description {
 public:
  // The defect "a description could not be written" when the value has no
  // one-line form.
  [[nodiscard]] static std::expected<Description, error::Error> of(core::json::Json value);
  // A JSON string of `text`; empty or white-space text is the usage error
  // "a description is text, not white space".
  [[nodiscard]] static std::expected<Description, error::Error> text(std::string_view text);
  // The core description: a string is text, null, a list or an object is
  // JSON, a boolean or a number is the usage error "a description is text or
  // an object".
  [[nodiscard]] static std::expected<core::text::Description, error::Error> core(Description d);

  const core::json::Json& value() const noexcept { return value_; }
  const std::string& line() const noexcept { return line_; }

 private:
  Description(core::json::Json value, std::string line)
      : value_(std::move(value)), line_(std::move(line)) {}
  core::json::Json value_;
  std::string line_;
};

// A single cut above zero and at most one; refusals are usage errors.
[[nodiscard]] std::expected<core::threshold::Threshold, error::Error> cut(double value);

// The question text; blank text is the usage error "a question is text, not
// white space".
[[nodiscard]] std::expected<core::text::QuestionText, error::Error> text_of(std::string_view text);

// A plain value: copies are deep. Find and rank questions carry their text
// in a decide core question without meanings, so that every question has a
// core question to ask.
class Question {
 public:
  // A decide, choose, tag or score question; a decide question read
  // through a band is Banded.
  static Question of(core::question::Question core,
                     std::optional<core::threshold::Threshold> threshold = std::nullopt);
  // Find and rank questions over a text; blank text fails as text_of.
  [[nodiscard]] static std::expected<Question, error::Error> find(std::string_view text);
  [[nodiscard]] static std::expected<Question, error::Error> rank(std::string_view text);
  // A Find or FindNone question as FindNone; any other kind is the usage
  // error "only a find question offers none".
  [[nodiscard]] static std::expected<Question, error::Error> offering_none(Question q);
  // The question of a question file's text. Every refusal is a usage error
  // (the question file's own sentence), except a file that resolved no
  // question, a defect.
  [[nodiscard]] static std::expected<Question, error::Error> from_json(std::string_view text);

  Kind kind() const noexcept { return kind_; }
  // The core question; a banded question gives its plain decide question.
  const core::question::Question& question() const noexcept { return core_; }
  const std::optional<core::threshold::Threshold>& threshold() const noexcept {
    return threshold_;
  }
  const std::optional<core::text::ModelName>& model() const noexcept { return model_; }
  const std::optional<core::backend_profile::ProfileName>& profile() const noexcept {
    return profile_;
  }
  // The backend address a question file named.
  const std::optional<std::string>& address() const noexcept { return address_; }
  // The question file's own settings (its `batch` member), as an object.
  const std::optional<core::json::Json>& settings() const noexcept { return settings_; }

 private:
  Question(Kind kind, core::question::Question core) : core_(std::move(core)), kind_(kind) {}
  [[nodiscard]] static std::expected<Question, error::Error> over_text(Kind kind,
                                                                       std::string_view text);

  std::optional<core::threshold::Threshold> threshold_;
  std::optional<core::text::ModelName> model_;
  std::optional<core::backend_profile::ProfileName> profile_;
  std::optional<std::string> address_;
  std::optional<core::json::Json> settings_;
  core::question::Question core_;
  Kind kind_;
};

}  // namespace velquorin::public_::question
