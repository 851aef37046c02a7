// The five frame and column operations; frame/operations.h gives the
// contract.
#include "frame/operations.h"

#include <span>

#include "arrow/read.h"
#include "frame/answered.h"
#include "frame/names.h"

namespace velquorin::py::frame {

using public_::options::CallOptions;
using stop::Stop;

// A linear scan by exact name in set order; true on the first match, false for a set with no such
// member.
bool reserves_failed(const public_::set::QuestionSet& set) {
  for (const auto& named : set.core().questions()) {
    if (named.name == kFailed) return true;
  }
  return false;
}

// Every refusal that needs no engine work (an unreadable frame, the reserved name, a refusal from
// `kept`) is made first and carries no facts. Once the engine has run, a failure to write the
// output frame still carries the run's facts.
Outcome<arrow::write::Output> annotate_frame(const public_::engine::Engine& engine,
                                             const public_::set::QuestionSet& set,
                                             std::optional<core::batch::Setting> batch,
                                             const std::string& on, arrow::ffi::Imported stream,
                                             CallOptions options) {
  // The output frame hands the input columns on as they are, so the
  // imported stream must outlive this call whenever an exported column
  // still refers to it.
  auto shared = std::make_shared<const arrow::ffi::Imported>(std::move(stream));
  // Reads through the shared copy, so the rows and columns read borrow from the stream that the
  // output will keep alive.
  auto read = arrow::read::frame(*shared, on);
  if (!read) return std::unexpected(Stop::from(read.error().message()));
  // Checked after the read, so a frame that cannot be read reports that first.
  if (reserves_failed(set)) return std::unexpected(Stop::from(kReserved));
  // The new column names are the member names in set order plus "failed", one more than the set's
  // size.
  std::vector<std::string> names;
  names.reserve(set.core().questions().size() + 1);
  for (const auto& named : set.core().questions()) names.push_back(named.name);
  names.emplace_back(kFailed);
  // `kept` is given the new names before the engine runs, so a refusal from it costs no engine
  // call.
  auto kept = arrow::write::kept(*shared, read->columns, names);
  if (!kept) return std::unexpected(Stop::from(kept.error().message()));
  // The call's own batch setting replaces the one in the options only when it is given.
  if (batch) options.batch = batch;
  auto annotated = nullable::present(nullable::AnnotateFrame{engine, set}, read->rows, std::move(options));
  if (!annotated) return std::unexpected(std::move(annotated.error()));
  // The output frame gets the shared stream, so input columns it hands on stay valid after this
  // call returns.
  auto frame = arrow::write::frame(shared, std::move(*kept), *read, annotated->value);
  if (!frame) return std::unexpected(Stop::after(frame.error().message(), std::move(annotated->facts)));
  // Swaps the annotation columns for the output frame, keeping the run's facts and details.
  return std::move(*annotated).map([&](Columns) { return std::move(*frame); });
}

Outcome<arrow::write::Output> recognize_frame(
    const public_::engine::Engine& engine, const public_::recognize::Recognize& spec,
    std::optional<std::chrono::steady_clock::time_point> from, const std::string& on,
    arrow::ffi::Imported stream, CallOptions options) {
  // The stream is read directly here, with no shared copy; only `names::names` builds the output,
  // and it is given just the entity rows.
  auto read = arrow::read::frame(stream, on);
  if (!read) return std::unexpected(Stop::from(read.error().message()));
  auto recognized =
      nullable::present(nullable::RecognizeFrame{engine, spec, from}, read->rows, std::move(options));
  if (!recognized) return std::unexpected(std::move(recognized.error()));
  auto frame = names::names(std::move(recognized->value));
  // A failure to build the output comes after the engine ran, so it carries the run's facts.
  if (!frame) return std::unexpected(Stop::after(frame.error(), std::move(recognized->facts)));
  return std::move(*recognized).map([&](EntityRows) { return std::move(*frame); });
}

Outcome<Columns> annotate_column(const public_::engine::Engine& engine,
                                 const public_::set::QuestionSet& set,
                                 std::optional<core::batch::Setting> batch, const Source& source,
                                 CallOptions options) {
  // `over_texts` borrows the rows from `source` for the length of the lambda; `options` is moved
  // in because the lambda runs once.
  return over_texts<Columns>(source, [&](Rows rows) {
    return nullable::present(nullable::AnnotateColumn{engine, set, batch}, rows, std::move(options));
  });
}

Outcome<EntityRows> recognize_column(const public_::engine::Engine& engine,
                                     const public_::recognize::Recognize& spec,
                                     std::optional<std::chrono::steady_clock::time_point> from,
                                     const Source& source, CallOptions options) {
  // The `from` instant is passed on unchanged, so every present row's recognition counts from the
  // same deadline.
  return over_texts<EntityRows>(source, [&](Rows rows) {
    return nullable::present(nullable::RecognizeColumn{engine, spec, from}, rows, std::move(options));
  });
}

Outcome<Answers> ask_column(const public_::engine::Engine& engine,
                            const public_::question::Question& question,
                            const public_::set::QuestionSet* set,
                            std::optional<core::batch::Setting> batch,
                            std::optional<std::string> context, const Source& source,
                            CallOptions options) {
  // `context` is moved into the operation, which holds it for the run.
  return over_texts<Answers>(source, [&](Rows rows) {
    return nullable::present(
        nullable::AskColumn{engine, question, set, batch, std::move(context)}, rows,
        std::move(options));
  });
}

}  // namespace velquorin::py::frame
