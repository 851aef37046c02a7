// Relate planning and its run.
#include "engine/facade/relate.h"

#include <string>
#include <utility>

#include "core/plan.h"
#include "core/text.h"
#include "engine/facade/observe.h"
#include "engine/facade/places.h"
#include "engine/pipeline/receipt.h"

namespace velquorin::engine::facade::relate {

// Copies the rules before planning, so every return path carries them. plan_relate has three
// outcomes: an error, which becomes a defect; an empty optional, meaning nothing to ask; or a
// plan, which is turned into evidence, a Plan, one set of places and its asks.
std::expected<PreparedRelations, error::Error> relations(
    std::span<const core::relation::RelationEntity> entities,
    const core::relate_file::RelateSpec& spec, const core::backend::Backend& backend,
    const std::optional<core::backend_profile::BackendProfile>& profile) {
  PreparedRelations out;
  out.rules = spec.relations;
  auto planned = core::relation::menu::plan_relate(entities, out.rules);
  if (!planned) return std::unexpected(error::Defect{"relation planning failed"});
  // With nothing to ask, the result has its rules but no asks and no places. relate_observed then
  // returns an empty outcome without sending anything.
  if (!*planned) return out;
  core::relation::menu::RelatePlan& plan = **planned;
  // The plan's evidence is moved into structured evidence. A failure here is reported with the
  // same defect as a failed planning.
  auto evidence = core::text::Evidence::structured(std::move(plan.evidence));
  if (!evidence) return std::unexpected(error::Defect{"relation planning failed"});
  // Every question of the plan goes into one Plan, built for the asking backend's model and text
  // mode. A refused Plan is reported as having no questions.
  auto made = core::plan::Plan::make(std::move(*evidence), backend.model, backend.text_mode,
                                     std::move(plan.questions));
  if (!made) return std::unexpected(error::Defect{"relation planned no questions"});
  // An error from adding the places is passed on unchanged, and the asks are not taken yet.
  if (auto added = out.planned.add(backend, *made); !added) {
    return std::unexpected(std::move(added.error()));
  }
  // The asks are taken only after the plan's places were added. They stay in plan order, which is
  // the order the row sink later indexes them by.
  out.asks = std::move(plan.asks);
  // Only the error of this count matters; its value is dropped. A profile the plan cannot fit
  // fails the call here, before relate_observed runs.
  if (auto packed = out.planned.count(backend, profile, each::Bound::pairs(profile)); !packed) {
    return std::unexpected(std::move(packed.error()));
  }
  return out;
}

// The outcome is judged by answer(): a null answer counts as a failure, and an answer goes to
// relate_edge with the rules and threshold. An answer that yields no edge adds nothing to edges.
// Every call appends to logical, so logical holds one entry per outcome seen, failed or not.
void add_logical(RelateOutcome& outcome, Logical logical,
                 std::span<const core::relation::RelationEntity> entities,
                 std::span<const core::relation::RelationRule> rules, double threshold) {
  if (const core::answer::Answer* answer = logical.outcome.answer()) {
    if (auto edge = core::relation::menu::relate_edge(entities, rules, logical.ask, threshold, *answer)) {
      outcome.edges.push_back(std::move(*edge));
    }
  } else {
    ++outcome.failed;
  }
  outcome.logical.push_back(std::move(logical));
}

}  // namespace velquorin::engine::facade::relate

namespace velquorin::engine::facade {

// Drives places::run over the prepared places with a row sink. Each row is checked against both
// the questions and prepared.asks, observed, checked for one model if live, and added to usage.
// Each of its answers is then folded into the shared outcome. Any error returned by the sink or by
// the run ends the call with that error.
std::expected<relate::RelateOutcome, error::Error> Engine::relate_observed(
    const relate::PreparedRelations& prepared,
    std::span<const core::relation::RelationEntity> entities, const Cancel& stop,
    double threshold, observe::RowContext& rows) const {
  relate::RelateOutcome outcome;
  const each::Asks& asks = prepared.planned;
  // No places means no run at all, so the stop token is not consulted and an empty outcome comes
  // back.
  if (asks.places() == 0) return outcome;

  // Only live replies must agree on the model; stored answers may name
  // another version.
  std::optional<std::string> live_model;
  // Summed over every row, cached or live. Only the error of its total is used; the sum itself is
  // not returned.
  pipeline::receipt::RowUsage usage;
  // The configured model name, which live replies are compared against.
  const std::string_view model = settings_.backend.model.text();
  auto ran = places::run(
      *this, asks, each::Bound::pairs(settings_.profile),
      [&](std::size_t index,
          const pipeline::receipt::Receipt& row) -> std::expected<void, error::Error> {
        static constexpr std::string_view kExceeds = "a relation reply exceeds its pairs";
        // Checked before asks.questions()[index] is read, so a reply for an unknown place becomes
        // a defect rather than an out-of-range read.
        if (index >= asks.questions().size()) return std::unexpected(error::Defect{kExceeds});
        // The observer sees each question before any model check, so an observer error ends the
        // row with nothing counted.
        if (auto seen = rows.observe(observe::Stage::Relation, asks.questions()[index], row); !seen) {
          return seen;
        }
        // Cached rows skip the model check. live_model is handed to every live check, so all live
        // replies of one call are held to one model.
        if (!row.cached) {
          if (auto same = each::check_model(live_model, row.reply.model, model); !same) return same;
        }
        usage.add(row.reply.usage);
        // prepared.asks is a separate vector from the questions, so its bound is checked
        // separately, with the same defect.
        if (index >= prepared.asks.size()) return std::unexpected(error::Defect{kExceeds});
        const core::relation::menu::RelateAsk& ask = prepared.asks[index];
        // The ask's rule index must name an entry of prepared.rules before add_logical reads it.
        if (core::relation::menu::rule_of(ask) >= prepared.rules.size()) {
          return std::unexpected(error::Defect{"a pair names no rule"});
        }
        // One reply may carry several outcomes. Each is paired with this row's ask and appended in
        // reply order.
        for (const core::reply::AnswerOutcome& answer : row.reply.outcomes) {
          relate::add_logical(outcome, relate::Logical{answer, ask}, entities, prepared.rules,
                              threshold);
        }
        return {};
      },
      stop, /*deadline_after=*/false);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (auto total = usage.total(); !total) return std::unexpected(std::move(total.error()));
  return outcome;
}

}  // namespace velquorin::engine::facade
