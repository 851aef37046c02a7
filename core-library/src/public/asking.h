// The question source of every call that asks one question of one or many
// records: Decisions turns a record's text into its wire questions and its
// answers back into a Decided row; a record that has no usable row is a
// Miss. How a row is judged, detailed and observed, and how a failed record
// becomes the call's public error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/pack.h"
#include "core/pack/packer.h"
#include "core/question.h"
#include "core/reply.h"
#include "core/text.h"
#include "core/threshold.h"
#include "engine/facade/judgment.h"
#include "engine/pipeline.h"
#include "public/error.h"
#include "public/question.h"
#include "public/results/member.h"
#include "public/results/observation.h"

namespace velquorin::public_::asking {

// One record as the scheduler carries it: its text and its place in the
// call's input, from 0. Owned.
struct Text {
  std::string text;
  std::uint64_t index = 0;
};

// The row of one record whose question was read. A plain value.
struct Decided {
  // The record's receipt; its reply holds the one outcome.
  velquorin::engine::facade::Answered answered;
  core::reply::AnswerOutcome outcome;
  // One request digest per wire answer, in ask order, 64 lowercase hex
  // characters each.
  std::vector<std::string> requests;

  // None when the outcome failed; otherwise the receipt, the answer and its
  // reading through `threshold` (copies; a row given up moves its receipt).
  std::optional<velquorin::engine::facade::Judgment> judgment(
      const std::optional<core::threshold::Threshold>& threshold) const&;
  std::optional<velquorin::engine::facade::Judgment> judgment(
      const std::optional<core::threshold::Threshold>& threshold) &&;
  // The judgment with a copy of `requests`; a failed outcome is the defect
  // "a failed question has no member".
  [[nodiscard]] std::expected<results::member::Member, error::Error> member(
      const std::optional<core::threshold::Threshold>& threshold) const;
  // The observation of the record's one question as asked at `url`, its
  // requests being the row's. Fails with the digest defect of from_reply.
  [[nodiscard]] std::expected<results::observation::ObservedQuestion, error::Error> observed(
      const question::Question& question, std::string_view url) const;
};

// A record without a usable row: its outcome failed (the whole row is
// kept), or the public error that refused it.
struct Miss {
  struct Unanswered {
    Decided decided;
  };
  std::variant<Unanswered, error::Error> value;
};

using Failed = velquorin::engine::pipeline::Failed<Miss>;

// The question source. Built once per call and read-only afterwards; used
// by the scheduler's thread only.
class Decisions {
 public:
  using Input = Text;
  using Row = Decided;
  using Miss = asking::Miss;

  // Copies what the records are asked with: the backend's address, model
  // and text mode, the engine's profile, the core question; keeps the
  // shared context. Never fails.
  static Decisions make(const core::backend::Backend& backend,
                        std::optional<core::backend_profile::BackendProfile> profile,
                        const question::Question& question,
                        std::optional<core::text::Evidence> context);

  // The record's wire questions (a tag question one per label). With a
  // shared context the record is quoted into the question and the context
  // is the evidence; without one the record is the evidence. Misses: blank
  // text ("evidence is text, not white space"), the engine's profile-limit
  // error, a batch refusal as a usage error, the defect "a request could not
  // be written as JSON".
  [[nodiscard]] std::expected<std::vector<core::pack::Ask>, Miss> asks(const Text& record);
  // The record's row from its answers in ask order: a Decided, or a Miss
  // (Unanswered when the question failed; the converted engine error when
  // the answers cannot be read; the defect "a question read more than one
  // outcome").
  [[nodiscard]] std::expected<Decided, Miss> row(
      const Text& record, std::vector<velquorin::engine::pipeline::Answered> answers);
  std::size_t record(const Text& record) const noexcept { return record.index; }

  const core::question::Question& question() const noexcept { return question_; }
  bool shares_context() const noexcept { return context_.has_value(); }
  // A details call keeps each record in its row: from now on asks() refuses
  // a record that no row could keep (results::record_kept) before it is
  // asked, rather than after its answer was paid for.
  void keep_records() noexcept { keeps_records_ = true; }

 private:
  Decisions(std::optional<core::backend_profile::BackendProfile> profile,
            core::text::ModelName model, bool text_mode, std::string url,
            std::optional<core::text::Evidence> context, core::question::Question question)
      : profile_(std::move(profile)),
        model_(std::move(model)),
        text_mode_(text_mode),
        url_(std::move(url)),
        context_(std::move(context)),
        question_(std::move(question)) {}

  std::optional<core::backend_profile::BackendProfile> profile_;
  core::text::ModelName model_;
  bool text_mode_;
  std::string url_;
  std::optional<core::text::Evidence> context_;
  core::question::Question question_;
  bool keeps_records_ = false;
};

// The public error of a failed record:
//   a Miss holding an error       that error, unchanged;
//   an Unanswered Miss            backend_failed();
//   a packing failure             packed();
//   a request or run failure      the engine error's public form.
[[nodiscard]] error::Error failure(Failed failed);

// The backend error "a backend question failed in a batch".
[[nodiscard]] error::Error backend_failed();

// The public error of a packing refusal: a profile limit is the engine's
// profile-limit error; a request limit is the usage error of the batch
// refusal with the same size, limit and limit name.
[[nodiscard]] error::Error packed(const core::pack::packer::PackError& refusal);

}  // namespace velquorin::public_::asking
