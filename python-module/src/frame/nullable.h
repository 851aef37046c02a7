// Present rows: a text column may hold null rows, and the engine is never
// asked about them. Each frame or column operation sends only the rows that
// hold a text (an empty text holds one), in row order, and still gives one
// answer per input row, with the call's question events numbered by input
// row. `present` is that wrapper, one overload per operation; `aligned`
// spreads one answer per present row back over every input row.
//
// Runs on a call thread; nothing here touches the interpreter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/write.h"
#include "core/answer.h"
#include "core/batch.h"
#include "frame/stop.h"
#include "public/annotated.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/question.h"
#include "public/recognize.h"
#include "public/set.h"
#include "result/completed.h"
#include "result/observations.h"

namespace velquorin::py::frame {

// One optional text per input row, in row order; borrowed.
using Rows = std::span<const std::optional<std::string_view>>;

// The output columns of an annotate call: one per member in set order, then
// "failed".
using Columns = std::vector<std::pair<std::string, arrow::write::Cells>>;

// The entities of one present row, in the order found.
using Entities = std::vector<public_::recognize::RecognizedEntity>;
// One entry per input row: none for a null row, a list (maybe empty) for a
// present one.
using EntityRows = std::vector<std::optional<Entities>>;

// The value of the column form of ask and many, one entry per input row.
struct Answers {
  // Yes, no or between; none for a null row.
  struct Decisions {
    std::vector<std::optional<core::answer::Decision>> rows;
  };
  // A copy of the member's answer (a failed one included); none for a null
  // row. `kind` is the asked question's.
  struct Annotations {
    std::vector<std::optional<public_::annotated::NamedAnnotation>> rows;
    public_::question::Kind kind;
  };
  std::variant<Decisions, Annotations> answers;
};

// The name a question's kind goes by in an answer column: "decide" (banded
// too), "choose", "tag", "score", "rank" or "find" (findnone too).
std::string_view column_kind(public_::question::Kind kind) noexcept;

template <class T>
using Outcome = std::expected<result::Completed<T>, stop::Stop>;

namespace nullable {

inline constexpr std::string_view kOmitted = "the engine omitted an input row";
inline constexpr std::string_view kAdded = "the engine added an input row";
inline constexpr std::string_view kNoValue = "the engine answered a record with no value";

// The present rows of an input: their positions among all rows, ascending,
// and their texts (borrowed from the rows), both made in one walk.
struct Present {
  std::vector<std::uint64_t> positions;
  std::vector<std::string_view> texts;
  static Present of(Rows rows);
};

// The k-th answer to the k-th present row, none to each null row; the
// answers are never matched by text or index. Too few answers refuse with
// kOmitted, too many with kAdded, both with the facts and without events.
template <class T>
[[nodiscard]] Outcome<std::vector<std::optional<T>>> aligned(
    Rows rows, result::Completed<std::vector<T>> answers) {
  std::vector<std::optional<T>> out;
  out.reserve(rows.size());
  auto next = answers.value.begin();
  for (const std::optional<std::string_view>& row : rows) {
    if (!row) {
      out.emplace_back();
      continue;
    }
    if (next == answers.value.end()) return std::unexpected(stop::Stop::after(kOmitted, answers.facts));
    out.emplace_back(std::move(*next++));
  }
  if (next != answers.value.end()) {
    return std::unexpected(stop::Stop::after(kAdded, std::move(answers.facts)));
  }
  return result::Completed<std::vector<std::optional<T>>>{
      std::move(answers.facts), std::move(out), std::move(answers.details)};
}

// The operations. Each holds what its call gives beyond the rows and the
// options; references are borrowed for the run.

// The column form of ask and many: a decide question (or a banded one) runs
// decide_many; a choose, tag or score question comes with a one-member set
// of it and runs annotate.
struct AskColumn {
  const public_::engine::Engine& engine;
  const public_::question::Question& question;
  const public_::set::QuestionSet* set = nullptr;
  std::optional<core::batch::Setting> batch;
  std::optional<std::string> context;
};
struct AnnotateFrame {
  const public_::engine::Engine& engine;
  const public_::set::QuestionSet& set;
};
struct AnnotateColumn {
  const public_::engine::Engine& engine;
  const public_::set::QuestionSet& set;
  std::optional<core::batch::Setting> batch;
};
// `from`: the instant the call's deadline counts from, taken once for the
// whole call, so that every row's recognition shares one deadline.
struct RecognizeFrame {
  const public_::engine::Engine& engine;
  const public_::recognize::Recognize& spec;
  std::optional<std::chrono::steady_clock::time_point> from;
};
struct RecognizeColumn {
  const public_::engine::Engine& engine;
  const public_::recognize::Recognize& spec;
  std::optional<std::chrono::steady_clock::time_point> from;
};

// Runs the operation over the present rows of `rows` with a copy of
// `options` whose observer records into a list of the run's own (an
// observer the caller set receives nothing). The value covers every input
// row; the details are the call's question events numbered by input row;
// a failure of the engine after the call began carries its facts and the
// events recorded until then.
// `list` is the run's observation list: a fresh one unless a test hands
// in its own.
[[nodiscard]] Outcome<Answers> present(const AskColumn& op, Rows rows,
                                       public_::options::CallOptions options,
                                       result::Observations list = result::Observations::make());
[[nodiscard]] Outcome<Columns> present(const AnnotateFrame& op, Rows rows,
                                       public_::options::CallOptions options,
                                       result::Observations list = result::Observations::make());
[[nodiscard]] Outcome<Columns> present(const AnnotateColumn& op, Rows rows,
                                       public_::options::CallOptions options,
                                       result::Observations list = result::Observations::make());
[[nodiscard]] Outcome<EntityRows> present(const RecognizeFrame& op, Rows rows,
                                          public_::options::CallOptions options,
                                          result::Observations list = result::Observations::make());
[[nodiscard]] Outcome<EntityRows> present(const RecognizeColumn& op, Rows rows,
                                          public_::options::CallOptions options,
                                          result::Observations list = result::Observations::make());

// What a run does with its operation's outcome (the part of `present` after
// the engine work, open for tests): with a value, the events are its own
// details when it has any, else the snapshot of `list`, re-numbered by
// `positions`; with a failure, see `present`.
template <class T>
[[nodiscard]] Outcome<T> settled(Outcome<T> outcome, const result::Observations& list,
                                 std::span<const std::uint64_t> positions);

// The failure half of `settled`.
stop::Stop settled_failure(stop::Stop failure, const result::Observations& list,
                           std::span<const std::uint64_t> positions);

template <class T>
[[nodiscard]] Outcome<T> settled(Outcome<T> outcome, const result::Observations& list,
                                 std::span<const std::uint64_t> positions) {
  if (!outcome) return std::unexpected(settled_failure(std::move(outcome.error()), list, positions));
  // The run's list is read once, now that its operation has returned: the
  // events are then this run's alone and are renumbered in place.
  auto snapshot = list.take();
  if (!snapshot) return std::unexpected(stop::Stop{stop::Stop::EventsLost{std::move(outcome->facts)}});
  result::Events& events = outcome->details.empty() ? *snapshot : outcome->details;
  if (auto done = stop::reindex(events, positions); !done) {
    return std::unexpected(stop::Stop::after(done.error(), std::move(outcome->facts)));
  }
  if (outcome->details.empty()) outcome->details = std::move(*snapshot);
  return outcome;
}

}  // namespace nullable
}  // namespace velquorin::py::frame
