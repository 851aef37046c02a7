// The engine side of a recognize call: step one (one boundary question per
// piece, planned in windows of 40 pieces), step two (the kind and edge
// questions of the candidate names), the reading of their answers, the
// call's running usage and model check, and the relation step between the
// settled names (Engine::relations). Every recognize limit is checked here
// before the requests it guards; the runs themselves are Engine::execute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.h"
#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/plan.h"
#include "core/question.h"
#include "core/recognize.h"
#include "core/recognize/pieces.h"
#include "core/recognize_file.h"
#include "engine/error.h"
#include "engine/facade.h"
#include "engine/facade/each.h"
#include "engine/facade/observe.h"
#include "engine/pipeline/receipt.h"

namespace velquorin::engine::facade::recognize {

// The byte limit a recognize call puts on its text.
inline constexpr std::uint64_t kTextLimit = 600000;
// The relation step's limits: relation-eligible names and questions.
inline constexpr std::uint64_t kMaxNames = 255;
inline constexpr std::uint64_t kMaxRelationQuestions = 4000;

// The text's pieces and the step-one asks (none without pieces), with the
// number of requests they pack into under the recognize steps' bound.
struct StepOnePlan {
  std::vector<core::recognize::pieces::Piece> pieces;
  each::Asks asks;
  std::size_t requests = 0;
};

// The step-two asks, what was asked of each candidate (in candidate order)
// and one stage per planned question.
struct StepTwoPlan {
  each::Asks asks;
  std::vector<core::recognize::Asked> asked;
  std::vector<observe::Stage> stages;
};

// The usage, requests and model of every reply of one recognize call,
// across all its steps. Filled by the runs' row sinks on the call's thread.
struct Aggregate {
  // Token sums; `unknown` when some reply carried no usage.
  pipeline::receipt::RowUsage usage;
  // The model of the first reply not taken from the answer folder.
  std::optional<std::string> model;
  // The requests sent for the call's replies.
  std::uint64_t requests = 0;

  bool usage_missing() const noexcept { return usage.unknown; }
  bool tokens_overflowed() const noexcept { return usage.overflow; }

  // Adds one answered row: a live reply's model must match the earlier
  // live replies' (MixedModelVersions; `engine_model` is the engine's
  // configured name); usage and requests are summed. A request count that
  // overflows is the Defect "a request count overflowed".
  [[nodiscard]] std::expected<void, error::Error> add_answered(
      const pipeline::receipt::Receipt& row, std::string_view engine_model);

  // After the call's last step: TokenTotalTooLarge when every reply had
  // usage and a sum overflowed.
  [[nodiscard]] std::expected<void, error::Error> finish() const;
};

// Plans step one over `text`. Refuses a text over `limit` bytes
// (TextTooLong) before cutting it; with kinds, first checks that a kind
// question can be asked and packed within the profile (RecognizeKinds, or
// the packer's refusal); then plans every window and packs the whole step
// once, so that a profile limit fails the call before anything is sent.
[[nodiscard]] std::expected<StepOnePlan, error::Error> step_one(
    const core::backend::Backend& backend,
    const std::optional<core::backend_profile::BackendProfile>& profile,
    const core::recognize_file::RecognizeSpec& spec, std::string_view text, std::uint64_t limit);

// Plans step two over the candidate spans in decoding order. A step with no
// candidates has no asks.
[[nodiscard]] std::expected<StepTwoPlan, error::Error> step_two(
    const core::backend::Backend& backend, std::string_view text,
    const std::vector<core::recognize::pieces::Piece>& pieces,
    const std::vector<core::recognize::Span>& candidates,
    const core::recognize_file::RecognizeSpec& spec);

// One plan for the questions of pieces first..last (inclusive), with the
// window and up to six pieces on each side as text evidence.
[[nodiscard]] std::expected<core::plan::Plan, error::Error> window_plan(
    const core::backend::Backend& backend, std::string_view text,
    const std::vector<core::recognize::pieces::Piece>& pieces, std::size_t first, std::size_t last,
    std::vector<core::question::Question> questions);

// The (option text, probability) pairs of a choice answer, in option
// order; RecognitionFailed for any other answer.
[[nodiscard]] std::expected<core::recognize::Odds, error::Error> odds(
    const core::answer::Answer& answer);

// The five label probabilities of a step-one answer, in BEGIN, INSIDE,
// END, SINGLE, OUT order; RecognitionFailed for another kind of answer or
// one lacking a label.
[[nodiscard]] std::expected<core::recognize::PieceOdds, error::Error> tag_row(
    const core::answer::Answer& answer);

// What a recognize call found: the settled names in settled order, and the
// relations between them (none when the recognize request has no rules).
struct Recognition {
  std::vector<core::recognize::RecognizedName> entities;
  std::optional<std::vector<core::relation::RelationEdge<core::recognize::RecognizedName>>>
      relations;
};

// The whole engine side of one recognize call over `text`, on the calling
// thread: step one (limit kTextLimit), the decoding, step two, the
// settling with the request's entity cut, the relation step, and the
// token check of the call's replies. Each step is one run, joined before
// the next. Question events go to `rows`; `aggregate` gathers the replies'
// usage, requests and model. A text without pieces asks nothing. Running
// out of step-two answers is the Defect "recognition ran out of answers".
[[nodiscard]] std::expected<Recognition, error::Error> run(
    const Engine& engine, const core::recognize_file::RecognizeSpec& spec, std::string_view text,
    Aggregate& aggregate, observe::RowContext& rows, const Cancel& stop);

// Stages of `n` questions of one stage.
std::vector<observe::Stage> stages(std::size_t n, observe::Stage stage);

}  // namespace velquorin::engine::facade::recognize
