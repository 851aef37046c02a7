// The frame and column functions of the module (`_annotate_frame`,
// `_recognize_frame`, `_annotate_column`, `_recognize_column`) and the
// column path of `_Engine.ask` and `_Engine.many`. On the Python thread
// each binds and checks its arguments, copies what the call needs, reads or
// imports the column or frame, hands the work (frame/operations.h) to the
// call runner and converts what it completes. Everything here needs the
// interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "asked/question.h"
#include "core/batch.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/results/tally.h"

namespace velquorin::py::frame {

// The column path: `verb` is ask's own verb, or "decide" for many's
// decide_many; `batch` and `context` were checked by the caller. Gives the
// Call of one answer per row: a pandas pair for a `_Pandas` column, a
// one-column `_Arrow` named by the verb for a Polars column, else a list.
[[nodiscard]] Result<PyRef> ask_column(const public_::engine::Engine& engine, std::string_view verb,
                                       const asked::Question& question, PyObject* column,
                                       std::optional<core::batch::Setting> batch,
                                       std::optional<std::string> context, PyObject* deadline,
                                       std::optional<public_::options::CancelToken> token,
                                       std::optional<public_::results::tally::Tally> tally);

// The function objects, made for the module's namespace.
[[nodiscard]] Result<PyRef> annotate_frame_function();
[[nodiscard]] Result<PyRef> recognize_frame_function();
[[nodiscard]] Result<PyRef> annotate_column_function();
[[nodiscard]] Result<PyRef> recognize_column_function();

}  // namespace velquorin::py::frame
