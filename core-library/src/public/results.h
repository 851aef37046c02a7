// Result values that several public operations share: token counts, the
// judged value of a record, the probabilities of an answer, and the detailed
// result of one record with its result document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/answer.h"
#include "core/backend_profile.h"
#include "core/json.h"
#include "core/result/profile_warning.h"
#include "core/text.h"
#include "engine/facade/judgment.h"
#include "public/error.h"
#include "public/question.h"

namespace velquorin::public_::results {

namespace member {
struct Member;
}  // namespace member

// Nothing when a details document can keep `text` (UTF-8) as its record:
// the text written as a JSON string, read back as one whole-input record
// (at most 16 MiB once quoted). Otherwise the error Details::of_member
// gives for it. A details call checks it before the record is asked, so no
// answer is paid for that could not be kept.
[[nodiscard]] std::expected<void, error::Error> record_kept(std::string_view text);

// The value of a decide row: the probability of yes of the record's
// yes/no answer (0 for an answer of another form) and the decision the
// question's threshold reads from it (undecided inside a band). A plain
// value.
struct Answer {
  double probability = 0;
  core::answer::Decision decision = core::answer::Decision::Undecided;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// One record of a many-record call with its value: the record exactly as it
// was fed (owned or borrowed text) and what the call made of it.
template <class K, class V>
struct Row {
  K record;
  V value;
};

// The token counts one reply reported.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// {"input_tokens":N,"output_tokens":N}.
void write_json(core::json::Writer& w, const Usage& u);

// A record's judged value as callers see it. A plain value.
struct Judgment {
  // 0 yes, 1 no, 2 undecided.
  struct Decision {
    std::uint8_t outcome_class;
    friend bool operator==(const Decision&, const Decision&) = default;
  };
  // The picked option, or none.
  struct Choice {
    std::optional<std::string> label;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  // The expected level.
  struct Score {
    double level;
    friend bool operator==(const Score&, const Score&) = default;
  };
  // The chosen labels in label order.
  struct Tags {
    std::vector<std::string> labels;
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  std::variant<Decision, Choice, Score, Tags> value;

  // The judgment of a thresholded value (a copy of its texts).
  static Judgment of(const core::answer::Value& value);
  friend bool operator==(const Judgment&, const Judgment&) = default;
};

// The probabilities of one answer: the yes probability of a yes/no answer,
// or (name, probability) pairs in the answer's order (options, levels,
// labels). A plain value.
struct Probabilities {
  std::variant<double, std::vector<core::answer::Entry>> value;

  static Probabilities of(const core::answer::Answer& answer);
  friend bool operator==(const Probabilities&, const Probabilities&) = default;
};

// A number, or [[name, p], ...]; a probability that is not finite is null.
void write_json(core::json::Writer& w, const Probabilities& p);

// The confidence of a choice or score answer, when it has one.
std::optional<double> confidence_of(const core::answer::Answer& answer);

// A written JSON text. A plain value.
class Written {
 public:
  explicit Written(std::string text) : text_(std::move(text)) {}
  std::string text() const { return text_; }

 private:
  std::string text_;
};

// The defect "a result could not be written as JSON".
[[nodiscard]] error::Error written();

// The detailed result of one record: the judged value with its
// probabilities, the reply's facts and the record's result document. A plain
// value; every text is a copy.
struct Details {
  std::optional<Usage> usage;
  std::optional<double> confidence;
  std::string model;
  std::string question_sha256;
  std::vector<std::string> requests;
  std::string url;
  // The result document, one line of JSON.
  std::string document;
  std::optional<Probabilities> probabilities;
  // The modal level of a score answer.
  std::optional<std::string> level;
  std::optional<core::result::profile_warning::ProfileWarning> profile_warning;
  // The result document without the record, for a question-set member whose
  // record was given.
  std::optional<std::string> scalar;
  Judgment answer;
  std::uint64_t requests_sent = 0;
  bool cached = false;

  // The details of a judged record asked `question` at `url`; `requests`
  // are the record's request digests. Fails only with a defect (the
  // document cannot be written).
  [[nodiscard]] static std::expected<Details, error::Error> of(
      const velquorin::engine::facade::Judgment& judgment, const question::Question& question,
      std::string_view url, const std::optional<core::backend_profile::BackendProfile>& profile,
      std::vector<std::string> requests);

  // The details of a question-set member: as `of`, with the call's batch (0
  // for unlimited) and the batch warning it raises, the shared context's
  // digest, and, when `evidence` is given, the record in the document and a
  // second document without it in `scalar`. Fails only with a defect.
  [[nodiscard]] static std::expected<Details, error::Error> of_batch_member(
      const member::Member& member, const core::text::Evidence* evidence,
      const question::Question& question, std::string_view url,
      const std::optional<core::backend_profile::BackendProfile>& profile, std::uint64_t batch,
      const std::optional<std::string>& context_sha256);

  // The details of a member for a record given as text: the text is read as
  // one whole JSON string record and handed to of_batch_member. Errors: the
  // usage error "a record cannot be written as JSON", the reading's own
  // refusal as a usage error, the defects of of_batch_member.
  [[nodiscard]] static std::expected<Details, error::Error> of_member(
      member::Member member, std::string_view text, const question::Question& question,
      std::string_view url, const std::optional<core::backend_profile::BackendProfile>& profile,
      std::uint64_t batch, const std::optional<std::string>& context_sha256);

  std::string to_json() const { return document; }
};

}  // namespace velquorin::public_::results
