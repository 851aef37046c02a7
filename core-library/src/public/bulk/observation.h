// What a find call shows its observer: the find's one question, with the
// find's own digest, and the unit it chose.
#pragma once

#include <expected>

#include "core/find.h"
#include "engine/facade.h"
#include "public/error.h"
#include "public/options.h"
#include "public/question.h"

namespace velquorin::public_::bulk::observation {

// Nothing without an observer on the call. Otherwise hands the observer the
// question event of the find's question (index 0, position 0, with the
// find's digest in place of the planned question's) and then the choice
// event with the chosen unit (none for "none"). Errors: the defects "find
// planned no question", "find returned no question", "a find digest could
// not be written", or the observation's own. Runs on the consumer thread.
[[nodiscard]] std::expected<void, error::Error> observe_find(
    options::Stop& stop, const velquorin::engine::facade::Engine& engine,
    const question::Question& question, const core::find::Find& find,
    const velquorin::engine::facade::Found& found);

}  // namespace velquorin::public_::bulk::observation
