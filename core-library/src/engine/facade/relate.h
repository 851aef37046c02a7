// The engine side of a relate call: planning the questions between the
// admitted entities (`relations`), and the run that asks them
// (Engine::relate_observed), whose row sink observes each question, keeps
// the call to one model, sums the usage and turns each answer into an edge
// (`add_logical`). A relate call has no cap on its number of questions; the
// relation bound only splits them into requests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/relate_file.h"
#include "core/relation.h"
#include "core/relation/menu.h"
#include "core/reply.h"
#include "engine/error.h"
#include "engine/facade.h"
#include "engine/facade/each.h"

namespace velquorin::engine::facade::relate {

// A relate call's questions, owned by the call. `planned` holds one place
// per question, all of one plan (so all share the relation state evidence);
// `asks[i]` says what question i asks.
struct PreparedRelations {
  std::vector<core::relation::RelationRule> rules;
  std::vector<core::relation::menu::RelateAsk> asks;
  each::Asks planned;
};

// One answered or failed question with what it asked.
struct Logical {
  core::reply::AnswerOutcome outcome;
  core::relation::menu::RelateAsk ask;
};

using Edge = core::relation::RelationEdge<core::relation::RelationEntity>;

// What a relate run found, in question order.
struct RelateOutcome {
  std::vector<Edge> edges;
  std::vector<Logical> logical;
  // Questions the backend answered with a failure.
  std::uint64_t failed = 0;
};

// Plans the questions of `spec`'s rules over the admitted `entities` and
// packs them once under the relation bound, so that a profile limit fails
// the call before anything is sent. Nothing to ask gives no questions.
// Defects: "relation planning failed", "relation planned no questions".
// `backend` is the backend of the engine that will ask; `profile` the
// calling engine's.
[[nodiscard]] std::expected<PreparedRelations, error::Error> relations(
    std::span<const core::relation::RelationEntity> entities,
    const core::relate_file::RelateSpec& spec, const core::backend::Backend& backend,
    const std::optional<core::backend_profile::BackendProfile>& profile);

// Appends one question's outcome: a failure is counted; an answer may give
// an edge at or above `threshold`.
void add_logical(RelateOutcome& outcome, Logical logical,
                 std::span<const core::relation::RelationEntity> entities,
                 std::span<const core::relation::RelationRule> rules, double threshold);

}  // namespace velquorin::engine::facade::relate
