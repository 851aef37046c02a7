// Recognition's planning, the reading of its answers and its runs.
#include "engine/facade/recognize.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/dcheck.h"
#include "core/recognize/bilou.h"
#include "core/relation/pairs.h"
#include "core/recognize/questions.h"
#include "core/text.h"
#include "engine/facade/places.h"

namespace velquorin::engine::facade::recognize {

namespace {

using core::recognize::pieces::Piece;
namespace questions = core::recognize::questions;

// Pieces of context on each side of a window.
constexpr std::size_t kContext = 6;

// Recognize steps are split by the profile's limits alone.
constexpr each::Bound kStepBound{std::nullopt, false};

// The error that any wrong-shaped recognition answer becomes.
[[nodiscard]] error::Error failed() { return error::RecognitionFailed{}; }

}  // namespace

// One copy of `stage` per place, for runs whose places all share one stage.
std::vector<observe::Stage> stages(std::size_t n, observe::Stage stage) {
  return std::vector<observe::Stage>(n, stage);
}

// Builds a plan whose evidence is the text of pieces first..last, widened by kContext pieces on
// each side and clamped to the text's ends. With 20 pieces, first 10 and last 12 give pieces 4 to
// 18; first 3 starts at piece 0; last 17 ends at piece 19. The evidence runs from the first chosen
// piece's start byte to the last one's end byte.
std::expected<core::plan::Plan, error::Error> window_plan(const core::backend::Backend& backend,
                                                          std::string_view text,
                                                          const std::vector<Piece>& pieces,
                                                          std::size_t first, std::size_t last,
                                                          std::vector<core::question::Question> qs) {
  if (first > last || last >= pieces.size()) {
    return std::unexpected(error::Defect{"a recognize window lies outside the text"});
  }
  // Compared before subtracting, so the unsigned index cannot wrap below zero.
  const Piece& from = pieces[first > kContext ? first - kContext : 0];
  const Piece& to = pieces[std::min(last + kContext, pieces.size() - 1)];
  auto evidence = core::text::Evidence::make(text.substr(from.start_byte, to.end_byte - from.start_byte));
  if (!evidence) return std::unexpected(error::Defect{"a recognize window is blank"});
  auto plan = core::plan::Plan::make(std::move(*evidence), backend.model, backend.text_mode,
                                     std::move(qs));
  if (!plan) return std::unexpected(error::Defect{"a recognize request asks nothing"});
  return std::move(*plan);
}

// Plans recognition's first step. Text longer than `limit` bytes is refused with TextTooLong, and
// text with no pieces returns at once with no asks. Otherwise each window of questions::kWindow
// pieces becomes one plan of step-one questions in out.asks. The packing is counted once under
// kStepBound and kept in out.requests, so the run does not pack again.
std::expected<StepOnePlan, error::Error> step_one(
    const core::backend::Backend& backend,
    const std::optional<core::backend_profile::BackendProfile>& profile,
    const core::recognize_file::RecognizeSpec& spec, std::string_view text, std::uint64_t limit) {
  if (text.size() > limit) return std::unexpected(error::TextTooLong{text.size(), limit});
  StepOnePlan out;
  out.pieces = core::recognize::pieces::pieces(text);
  const std::vector<Piece>& pieces = out.pieces;
  if (pieces.empty()) return out;

  if (!spec.kinds.empty()) {
    // One kind question packed alone: a profile that cannot take the kinds
    // as options ends the call before step one sends anything.
    auto kind = questions::kind_question(text, pieces, {0, 0}, spec.kinds);
    if (!kind) return std::unexpected(error::RecognizeKinds{});
    auto plan = window_plan(backend, text, pieces, 0, 0, {std::move(*kind)});
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The probe's Asks is discarded; only a refusal from its count matters.
    each::Asks scratch;
    if (auto added = scratch.add(backend, std::move(*plan)); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (auto packed = scratch.count(backend, profile, kStepBound); !packed) {
      return std::unexpected(std::move(packed.error()));
    }
  }

  std::vector<std::string_view> kind_names;
  kind_names.reserve(spec.kinds.size());
  for (const core::question::Label& k : spec.kinds) kind_names.push_back(k.name);
  // Each window covers [start, start + kWindow), and the last one is cut at the final piece, so it
  // may be shorter. window_plan takes an inclusive range, hence end - 1.
  for (std::size_t start = 0; start < pieces.size(); start += questions::kWindow) {
    const std::size_t end = std::min(start + questions::kWindow, pieces.size());
    auto asked = questions::step_one_questions(text, pieces, start, end, kind_names);
    if (!asked) return std::unexpected(error::Defect{"fixed boundary questions are invalid"});
    auto plan = window_plan(backend, text, pieces, start, end - 1, std::move(*asked));
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto added = out.asks.add(backend, std::move(*plan)); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  auto packed = out.asks.count(backend, profile, kStepBound);
  if (!packed) return std::unexpected(std::move(packed.error()));
  out.requests = *packed;
  return out;
}

// Plans step two. Each name group of candidate spans gets one plan over the window from its first
// candidate's first piece to its last candidate's last piece; group.second is one past the group.
// For each asked name it records Kind when a kind question is asked, then Edge when there are two
// or more options, the order in which run reads answers back. Asked entries are kept even from a
// group with no questions, which adds no place.
std::expected<StepTwoPlan, error::Error> step_two(
    const core::backend::Backend& backend, std::string_view text,
    const std::vector<Piece>& pieces, const std::vector<core::recognize::Span>& candidates,
    const core::recognize_file::RecognizeSpec& spec) {
  StepTwoPlan out;
  for (const auto& group : questions::name_groups(candidates)) {
    auto asked = questions::step_two_questions(text, pieces, candidates, group, spec.kinds);
    if (!asked) return std::unexpected(error::Defect{"a step-two question has invalid labels"});
    for (const core::recognize::Asked& a : asked->asked) {
      if (a.kind) out.stages.push_back(observe::Stage::Kind);
      if (a.options.size() >= 2) out.stages.push_back(observe::Stage::Edge);
    }
    out.asked.insert(out.asked.end(), asked->asked.begin(), asked->asked.end());
    if (asked->questions.empty()) continue;
    auto plan = window_plan(backend, text, pieces, candidates[group.first].first,
                            candidates[group.second - 1].last, std::move(asked->questions));
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto added = out.asks.add(backend, std::move(*plan)); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return out;
}

// A choice answer's entries as odds; any other shape is RecognitionFailed.
std::expected<core::recognize::Odds, error::Error> odds(const core::answer::Answer& answer) {
  const auto* choice = std::get_if<core::answer::Choice>(&answer.shape());
  if (choice == nullptr) return std::unexpected(failed());
  return choice->distribution.entries();
}

// Reads one piece's tag answer into odds ordered BEGIN, INSIDE, END, SINGLE, OUT by looking each
// name up, so the answer's own entry order does not matter. A non-choice answer or a missing name
// is RecognitionFailed.
std::expected<core::recognize::PieceOdds, error::Error> tag_row(const core::answer::Answer& answer) {
  static constexpr std::array<std::string_view, core::recognize::kLabels> kNames = {
      "BEGIN", "INSIDE", "END", "SINGLE", "OUT"};
  const auto* choice = std::get_if<core::answer::Choice>(&answer.shape());
  if (choice == nullptr) return std::unexpected(failed());
  core::recognize::PieceOdds row{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto& entries = choice->distribution.entries();
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const core::answer::Entry& e) { return e.name == kNames[i]; });
    if (found == entries.end()) return std::unexpected(failed());
    row[i] = found->probability;
  }
  return row;
}

// Adds one answered row to the call's totals. Rows from the store skip the model check; any other
// row must report the version pinned by earlier rows, per check_model. Usage is summed, and
// requests are too unless the sum would overflow.
std::expected<void, error::Error> Aggregate::add_answered(const pipeline::receipt::Receipt& row,
                                                          std::string_view engine_model) {
  if (!row.cached) {
    if (auto same = each::check_model(model, row.reply.model, engine_model); !same) {
      return std::unexpected(std::move(same.error()));
    }
  }
  usage.add(row.reply.usage);
  // Tested as a subtraction from the maximum so the check itself cannot wrap: with requests at max
  // - 1, a row of 2 fails.
  if (row.requests > std::numeric_limits<std::uint64_t>::max() - requests) {
    return std::unexpected(error::Defect{"a request count overflowed"});
  }
  requests += row.requests;
  return {};
}

// Fails with the error usage.total() gives, if any.
std::expected<void, error::Error> Aggregate::finish() const {
  if (auto total = usage.total(); !total) return std::unexpected(std::move(total.error()));
  return {};
}

// Runs a recognition. Step one asks for tag odds, which bilou::decode turns into candidate spans,
// and step two asks for kind and edge odds on those candidates. settle turns pieces, odds and
// candidates into entities, and relations then asks about pairs of them. Every row passes through
// `aggregate` and `rows`, and the usage total is checked last.
std::expected<Recognition, error::Error> run(const Engine& engine,
                                             const core::recognize_file::RecognizeSpec& spec,
                                             std::string_view text, Aggregate& aggregate,
                                             observe::RowContext& rows, const Cancel& stop) {
  const core::backend::Backend& backend = engine.settings().backend;
  Recognition out;
  auto one = step_one(backend, engine.settings().profile, spec, text, kTextLimit);
  if (!one) return std::unexpected(std::move(one.error()));
  if (one->pieces.empty()) {
    // Text with no pieces asks nothing. Relations become an empty list when the spec has rules,
    // which keeps them distinct from relations not asked for.
    if (!spec.relations.empty()) out.relations.emplace();
    return out;
  }

  const std::vector<observe::Stage> boundary =
      stages(one->asks.places(), observe::Stage::Boundary);
  // Step one's own packing (its early refusal) is not repeated.
  auto answers =
      engine.execute(one->asks, kStepBound, boundary, aggregate, rows, stop, one->requests);
  if (!answers) return std::unexpected(std::move(answers.error()));
  std::vector<core::recognize::PieceOdds> piece_rows;
  piece_rows.reserve(answers->size());
  for (const core::answer::Answer& a : *answers) {
    // A step-one answer that is not a choice with all five tag names fails the whole recognition.
    auto row = tag_row(a);
    if (!row) return std::unexpected(std::move(row.error()));
    piece_rows.push_back(*row);
  }
  const std::vector<core::recognize::Span> candidates =
      core::recognize::bilou::decode(piece_rows);

  auto two = step_two(backend, text, one->pieces, candidates, spec);
  if (!two) return std::unexpected(std::move(two.error()));
  auto named = engine.execute(two->asks, kStepBound, two->stages, aggregate, rows, stop);
  if (!named) return std::unexpected(std::move(named.error()));

  std::vector<std::pair<core::recognize::Asked, core::recognize::NameOdds>> paired;
  paired.reserve(two->asked.size());
  std::size_t next = 0;
  // Hands out step two's answers in place order; asking past the end is a Defect rather than an
  // out-of-range read.
  const auto take = [&]() -> std::expected<core::recognize::Odds, error::Error> {
    if (next >= named->size()) {
      return std::unexpected(error::Defect{"recognition ran out of answers"});
    }
    return odds((*named)[next++]);
  };
  // Walks the asked names in the order step_two recorded their stages: a kind answer first if one
  // was asked, then an edge answer if there are two or more options.
  for (const core::recognize::Asked& asked : two->asked) {
    core::recognize::NameOdds name;
    if (asked.kind) {
      auto kind = take();
      if (!kind) return std::unexpected(std::move(kind.error()));
      name.kind = std::move(*kind);
    }
    if (asked.options.size() >= 2) {
      auto edge = take();
      if (!edge) return std::unexpected(std::move(edge.error()));
      name.edge = std::move(*edge);
    }
    paired.emplace_back(asked, std::move(name));
  }
  // Step two's places are exactly the kind and edge questions walked above.
  VQ_DCHECK(next == named->size());

  // A threshold that is not a cut, such as a band, settles at 0.5.
  const double cut = spec.threshold.is_cut() ? spec.threshold.cut_value() : 0.5;
  out.entities = core::recognize::settle(text, one->pieces, piece_rows, cut, candidates, paired);
  auto related = engine.relations(spec, text, out.entities, aggregate, rows, stop);
  if (!related) return std::unexpected(std::move(related.error()));
  out.relations = std::move(*related);
  // Comes after relations, so their rows are part of the usage total.
  if (auto tokens = aggregate.finish(); !tokens) return std::unexpected(std::move(tokens.error()));
  return out;
}

}  // namespace velquorin::engine::facade::recognize

namespace velquorin::engine::facade {

// Runs one set of recognition asks and returns their answers in place order. Each place must hold
// one question and have one stage; with no places nothing is sent. Each row is first observed with
// its stage and question. Its answers are then moved out, with any failed outcome failing the run
// as RecognitionFailed, and its usage and requests are added to `aggregate`.
std::expected<std::vector<core::answer::Answer>, error::Error> Engine::execute(
    const each::Asks& asks, each::Bound bound, std::span<const observe::Stage> stages,
    recognize::Aggregate& aggregate, observe::RowContext& rows, const Cancel& stop,
    std::optional<std::size_t> packed) const {
  if (stages.size() != asks.places() || asks.questions().size() != asks.places()) {
    return std::unexpected(error::Defect{"recognition stages do not match their questions"});
  }
  std::vector<core::answer::Answer> answers;
  if (asks.places() == 0) return answers;
  answers.reserve(asks.places());
  const std::string_view model = settings_.backend.model.text();
  auto ran = places::run(
      *this, asks, bound,
      [&](std::size_t index,
          pipeline::receipt::Receipt& row) -> std::expected<void, error::Error> {
        if (index >= stages.size() || index >= asks.questions().size()) {
          return std::unexpected(error::Defect{"a recognition answer has no question"});
        }
        // Observed before the move below, so the observer sees the row's answers intact.
        if (auto seen = rows.observe(stages[index], asks.questions()[index], row); !seen) {
          return seen;
        }
        // The row is the run's own once observed: its answers move out.
        for (core::reply::AnswerOutcome& outcome : row.reply.outcomes) {
          core::answer::Answer* answer = outcome.answer();
          if (answer == nullptr) return std::unexpected(error::RecognitionFailed{});
          answers.push_back(std::move(*answer));
        }
        return aggregate.add_answered(row, model);
      },
      stop, true, packed);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A row with no outcomes adds no answer, and this check turns that into a Defect.
  if (answers.size() < asks.places()) {
    return std::unexpected(error::Defect{"a planned question had no answer"});
  }
  return answers;
}

// Asks the spec's relation rules about pairs of recognized names; with no rules the result is
// nothing, meaning relations were not asked. The pair count is checked before any planning. No
// questions gives no edges and too many names gives TooManyNames. An inexact count gives
// TooManyRelationQuestions without a count, and more than kMaxRelationQuestions gives it with the
// count.
std::expected<std::optional<std::vector<core::relation::RelationEdge<core::recognize::RecognizedName>>>,
              error::Error>
Engine::relations(const core::recognize_file::RecognizeSpec& spec, std::string_view text,
                  std::span<const core::recognize::RecognizedName> names,
                  recognize::Aggregate& aggregate, observe::RowContext& rows,
                  const Cancel& stop) const {
  using Edges = std::vector<core::relation::RelationEdge<core::recognize::RecognizedName>>;
  namespace pairs = core::relation::pairs;
  using recognize::kMaxNames;
  using recognize::kMaxRelationQuestions;
  const std::span<const core::relation::RelationRule> rules(spec.relations);
  if (rules.empty()) return std::nullopt;

  const pairs::PairCount count = pairs::count_pairs(names, rules);
  if (count.exact && count.questions == 0) return Edges{};
  if (count.names > kMaxNames) return std::unexpected(error::TooManyNames{count.names, kMaxNames});
  if (!count.exact) {
    return std::unexpected(error::TooManyRelationQuestions{count.names, std::nullopt,
                                                           kMaxRelationQuestions});
  }
  if (count.questions > kMaxRelationQuestions) {
    return std::unexpected(
        error::TooManyRelationQuestions{count.names, count.questions, kMaxRelationQuestions});
  }

  auto planned = pairs::plan_pairs(text, names, rules, false);
  if (!planned) return std::unexpected(error::Defect{"relation planning failed"});
  // A plan that comes back empty asks nothing and gives no edges.
  if (!*planned) return Edges{};
  pairs::PairPlan& plan = **planned;
  auto evidence = core::text::Evidence::structured(std::move(plan.evidence));
  if (!evidence) return std::unexpected(error::Defect{"relation planning failed"});
  auto made = core::plan::Plan::make(std::move(*evidence), settings_.backend.model,
                                     settings_.backend.text_mode, plan.questions);
  if (!made) return std::unexpected(error::Defect{"relation planned no questions"});
  each::Asks asks;
  if (auto added = asks.add(settings_.backend, std::move(*made)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  const std::vector<observe::Stage> tags =
      recognize::stages(asks.places(), observe::Stage::Relation);
  // Packed under Bound::pairs: at most 400 questions a request, or fewer when the profile's limit
  // is lower.
  auto answers = execute(asks, each::Bound::pairs(settings_.profile), tags, aggregate, rows, stop);
  if (!answers) return std::unexpected(std::move(answers.error()));

  const double threshold =
      spec.relation_threshold.is_cut() ? spec.relation_threshold.cut_value() : 0.5;
  std::vector<core::reply::AnswerOutcome> outcomes;
  // One place per pair question, and execute answers every place once.
  VQ_DCHECK(plan.pairs.size() == answers->size());
  // If the sizes ever differ, the loop stops at the shorter list.
  const std::size_t n = std::min(plan.pairs.size(), answers->size());
  outcomes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const pairs::Pair& p = plan.pairs[i];
    if (p.rule >= rules.size() || p.source >= names.size() || p.target >= names.size()) {
      return std::unexpected(error::Defect{"a pair names no rule or name"});
    }
    const core::answer::Answer& a = (*answers)[i];
    // Each pair question must come back yes/no; any other shape fails the recognition.
    if (!std::holds_alternative<core::answer::YesNo>(a.shape())) {
      return std::unexpected(error::RecognitionFailed{});
    }
    outcomes.emplace_back(a);
  }
  return pairs::pair_edges(names, rules, plan.pairs, threshold, outcomes);
}

}  // namespace velquorin::engine::facade
