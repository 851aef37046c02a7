// What every record-answering operation shares: reading one record's row
// into its judgment, observing it on the way; which batch a call uses; the
// error of a record whose value has the wrong form for its row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/backend.h"
#include "core/batch.h"
#include "core/question_set.h"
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
[[nodiscard]] std::expected<velquorin::engine::facade::Judgment, error::Error> judged(
    options::Stop& stop, const question::Question& question, const core::backend::Backend& backend,
    std::uint64_t index, velquorin::engine::pipeline::RowResult<asking::Decisions> outcome);

// The backend error "a backend question failed in a batch": no detail, no
// facts, not retryable.
[[nodiscard]] error::Error invalid_answer();

// The call's batch, 0 meaning none set (the packing limits then use their
// default): the call option, else the engine's setting, else the question
// file's `batch` member. "max" is 0 wherever it is given, and still wins over
// a lower rank. A question file's member that is neither "max" nor a whole
// number of at least 1 is a usage error.
[[nodiscard]] std::expected<std::uint64_t, error::Error> selected_batch(
    const question::Question& question, const options::CallOptions& options,
    const std::optional<core::batch::Setting>& engine_batch);

// The batch of an annotate call, 0 meaning none set: the call option, else
// the engine's setting, else the set's `batch` member ("max" is 0). A set
// member that is neither "max" nor a whole number of at least 1 is the
// usage error "`batch` takes max or a whole number of at least 1".
[[nodiscard]] std::expected<std::uint64_t, error::Error> selected_set_batch(
    const core::question_set::QuestionSet& set, const options::CallOptions& options,
    const std::optional<core::batch::Setting>& engine_batch);

}  // namespace velquorin::public_::bulk
