// What every record-answering operation shares: reading one record's row
// into its judgment, observing it on the way.
#pragma once

#include <cstdint>
#include <expected>

#include "core/backend.h"
#include "engine/facade/judgment.h"
#include "engine/pipeline.h"
#include "public/asking.h"
#include "public/error.h"
#include "public/options.h"
#include "public/question.h"

namespace velquorin::public_::bulk {

// One record's row read into its judgment. With an observer on the call,
// a row that carries the record's reply (answered or failed) is observed
// first: the question event (position 0), then, for an answered row, the
// value event with the judged value. Errors: the failed record's public
// error (asking::failure); the observation's own error; "the call was
// cancelled" once the observer has faulted; the defect "an answered row held
// no answer". Runs on the thread that consumes the rows.
std::expected<velquorin::engine::facade::Judgment, error::Error> judged(
    options::Stop& stop, const question::Question& question,
    const core::backend::Backend& backend, std::uint64_t index,
    velquorin::engine::pipeline::RowResult<asking::Decisions> outcome);

}  // namespace velquorin::public_::bulk
