// Recognition over the present rows of a column: one recognize call per
// text, one after another, under one tally, gathering the entities, the
// summed facts and every row's question events.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "frame/nullable.h"
#include "frame/stop.h"
#include "public/engine.h"
#include "public/error.h"
#include "public/options.h"
#include "public/recognize.h"
#include "public/results/call.h"

namespace velquorin::py::frame::recognition {

// One row's recognition: the text and that row's options.
using RecognizeCall = std::function<std::expected<
    public_::results::call::Call<public_::recognize::Recognized>, public_::error::Error>(
    std::string_view text, public_::options::CallOptions options)>;

// The facts summed over the rows' calls, one entity list per text in order,
// and every row's question events in row order, each numbered by its
// text's place in `texts`. Each row's options are `options` with an
// observer of the row's own and, with `from`, the deadline counted from
// that one instant. A failed row ends the run (later texts are not asked):
// once any call was counted, as the accounted failure of the facts so far
// and the events of every row asked; else as the public error alone. No
// text, no call.
[[nodiscard]] Outcome<std::vector<Entities>> each_named(
    const RecognizeCall& call, std::span<const std::string_view> texts,
    const public_::options::CallOptions& options,
    std::optional<std::chrono::steady_clock::time_point> from);

// The same with `engine`'s recognize_with of `spec`.
[[nodiscard]] Outcome<std::vector<Entities>> each_named(
    const public_::engine::Engine& engine, const public_::recognize::Recognize& spec,
    std::span<const std::string_view> texts, const public_::options::CallOptions& options,
    std::optional<std::chrono::steady_clock::time_point> from);

}  // namespace velquorin::py::frame::recognition
