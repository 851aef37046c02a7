// The work of the frame and column calls on the call thread: one operation
// per Python entry (annotate frame, recognize frame, annotate column,
// recognize column, ask column). Each reads the text rows that were
// imported on the Python thread, makes every refusal it can before the
// engine is asked, runs the engine over the present rows (frame/nullable.h)
// and gives the value the Python side converts, or the frame failure.
//
// `Source` is a column as the Python thread read it; `Source::read`, the
// one part that touches Python objects, lives in the module
// (frame/host/source.cpp). Everything else here is Python-free.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/ffi.h"
#include "arrow/write.h"
#include "core/batch.h"
#include "frame/nullable.h"
#include "frame/stop.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/question.h"
#include "public/recognize.h"
#include "public/set.h"
#include "worker/call_thread.h"

typedef struct _object PyObject;

namespace velquorin::py {
class PyError;  // lib/error.h
}

namespace velquorin::py::frame {

// A column read for a column call: the optional texts of a `_Pandas` list
// (owned; an absent entry is a null row) or an imported Arrow column, and
// whether it came through a `_Pandas` holder.
struct Source {
  std::variant<std::vector<std::optional<std::string>>, arrow::ffi::Imported> column;
  bool pandas = false;

  // Needs the interpreter lock. A `_Pandas` with `list` true is read as an
  // iterable of str or None, one with `list` false is imported; any other
  // object is imported itself. A failure is raised as it came (the reader's
  // UsageError, or the producer's own exception).
  [[nodiscard]] static std::expected<Source, PyError> read(PyObject* object);
};

// The body the call runner runs for one frame or column call: it owns
// `input` and everything `op` captured, and on the call thread hands the
// operation the input with the call options the call thread prepared (the
// tallies are settled around it).
template <class T, class Input, class Op>
worker::Operation<T, stop::Stop> on_worker_tallied(Input input, Op op) {
  worker::Operation<T, stop::Stop> operation;
  operation.run = [input = std::move(input), op = std::move(op)](
                      public_::options::CallOptions options) mutable -> Outcome<T> {
    return op(std::move(input), std::move(options));
  };
  return operation;
}

// The source's text rows, borrowed from it, handed to `op`; an Arrow column
// that cannot be read is a refusal with the reader's sentence and no facts.
template <class T, class Op>
[[nodiscard]] Outcome<T> over_texts(const Source& source, Op&& op) {
  if (const auto* listed = std::get_if<std::vector<std::optional<std::string>>>(&source.column)) {
    std::vector<std::optional<std::string_view>> rows;
    rows.reserve(listed->size());
    for (const auto& item : *listed) {
      if (item) {
        rows.emplace_back(*item);
      } else {
        rows.emplace_back();
      }
    }
    return std::forward<Op>(op)(Rows(rows));
  }
  auto rows = arrow::read::series(std::get<arrow::ffi::Imported>(source.column));
  if (!rows) return std::unexpected(stop::Stop::from(rows.error().message()));
  return std::forward<Op>(op)(Rows(*rows));
}

// The reserved name of the failure column.
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kReserved = "the question name failed is reserved for frame failures";

// The first member named exactly "failed" refuses the set.
bool reserves_failed(const public_::set::QuestionSet& set);

// Annotate frame: the frame with one new column per member, then "failed".
[[nodiscard]] Outcome<arrow::write::Output> annotate_frame(
    const public_::engine::Engine& engine, const public_::set::QuestionSet& set,
    std::optional<core::batch::Setting> batch, const std::string& on, arrow::ffi::Imported stream,
    public_::options::CallOptions options);

// Recognize frame: one row per found name. `from` is the call's start
// instant when it has a deadline.
[[nodiscard]] Outcome<arrow::write::Output> recognize_frame(
    const public_::engine::Engine& engine, const public_::recognize::Recognize& spec,
    std::optional<std::chrono::steady_clock::time_point> from, const std::string& on,
    arrow::ffi::Imported stream, public_::options::CallOptions options);

// Annotate column: one cell column per member in set order, then "failed".
[[nodiscard]] Outcome<Columns> annotate_column(const public_::engine::Engine& engine,
                                               const public_::set::QuestionSet& set,
                                               std::optional<core::batch::Setting> batch,
                                               const Source& source,
                                               public_::options::CallOptions options);

// Recognize column: one entry per input row.
[[nodiscard]] Outcome<EntityRows> recognize_column(
    const public_::engine::Engine& engine, const public_::recognize::Recognize& spec,
    std::optional<std::chrono::steady_clock::time_point> from, const Source& source,
    public_::options::CallOptions options);

// Ask column: decisions (no set) or the one member's annotations per row.
[[nodiscard]] Outcome<Answers> ask_column(const public_::engine::Engine& engine,
                                          const public_::question::Question& question,
                                          const public_::set::QuestionSet* set,
                                          std::optional<core::batch::Setting> batch,
                                          std::optional<std::string> context, const Source& source,
                                          public_::options::CallOptions options);

}  // namespace velquorin::py::frame
