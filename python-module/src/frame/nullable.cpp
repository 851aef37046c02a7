// Present rows and alignment.
#include "frame/nullable.h"

#include <utility>

#include "core/dcheck.h"
#include "frame/answered.h"
#include "frame/recognition.h"
#include "frame/records.h"
#include "public/batch.h"
#include "result/collected.h"

namespace velquorin::py::frame {

using public_::options::CallOptions;
using stop::Stop;

// Maps a question kind to the verb used for its column. Decide and Banded share "decide", and Find
// and FindNone share "find". Every kind has a case, so a new kind needs one here.
std::string_view column_kind(public_::question::Kind kind) noexcept {
  using K = public_::question::Kind;
  switch (kind) {
    case K::Decide:
    case K::Banded:
      return "decide";
    case K::Choose:
      return "choose";
    case K::Tag:
      return "tag";
    case K::Score:
      return "score";
    case K::Rank:
      return "rank";
    case K::Find:
    case K::FindNone:
      return "find";
  }
  std::unreachable();
}

namespace nullable {

namespace {

// A run of `present`: the operation `op(present, options)` over the present
// rows with the run's own observer, then its outcome settled.
template <class Op>
[[nodiscard]] auto run(Rows rows, CallOptions options, const result::Observations& list, Op op) {
  // The present rows are computed once. The op works on them, and their positions go to settled to
  // tie the outcome back to input rows.
  const Present present = Present::of(rows);
  // The observer holds its own copy of `list` and pushes each record observation into it.
  // settled_failure later takes these events from the list.
  options.observer = [list](const public_::results::observation::RecordObservation& event) {
    list.push(event);
  };
  return settled(op(present, std::move(options)), list, present.positions);
}

// The decide path of the column form: each row reduced to its decision.
[[nodiscard]] Outcome<Answers> decided(const AskColumn& ask, const Present& present, Rows rows,
                                       CallOptions options) {
  // Only present texts are sent to the engine; null rows never reach it.
  auto drained = py::engine::collected(
      ask.engine.decide_many_with(ask.question, records_over(present.texts), std::move(options)));
  if (!drained) return std::unexpected(Stop{Stop::Public{std::move(drained.error())}});
  // A debug check that the k-th answer refers to the very bytes of the k-th present text, so
  // answers come back in input order. The loop is bounded by both sizes.
  for (std::size_t k = 0; k < drained->value.size() && k < present.texts.size(); ++k) {
    const std::string_view record = drained->value[k].record;
    VQ_DCHECK(record.data() == present.texts[k].data() && record.size() == present.texts[k].size());
  }
  // The map keeps the call's facts and reduces each answered row to its decision.
  auto decisions = std::move(*drained).map([](auto answered) {
    std::vector<core::answer::Decision> out;
    out.reserve(answered.size());
    for (const auto& row : answered) out.push_back(row.value.decision);
    return out;
  });
  // Spreads the present decisions back over all input rows, giving one optional decision per row.
  auto spread = aligned(rows, std::move(decisions));
  if (!spread) return std::unexpected(std::move(spread.error()));
  return std::move(*spread).map([](std::vector<std::optional<core::answer::Decision>> all) {
    return Answers{Answers::Decisions{std::move(all)}};
  });
}

// The annotate path: each record reduced to a copy of its one member's
// answer, a failed one included.
[[nodiscard]] Outcome<Answers> annotated(const AskColumn& ask, const Present& present, Rows rows,
                                         CallOptions options) {
  // Failed records are kept so every present row gets an entry and the alignment stays one-to-one.
  options.keep_failed_records = true;
  auto drained = py::engine::collected(
      ask.engine.annotate_with(*ask.set, records_over(present.texts), std::move(options)));
  if (!drained) return std::unexpected(Stop{Stop::Public{std::move(drained.error())}});
  std::vector<public_::annotated::NamedAnnotation> firsts;
  firsts.reserve(drained->value.size());
  for (std::size_t k = 0; k < drained->value.size(); ++k) {
    auto& record = drained->value[k];
    if (k < present.texts.size()) {
      VQ_DCHECK(record.record.data() == present.texts[k].data() &&
                record.record.size() == present.texts[k].size());
    }
    // The first annotation is expected to belong to the set's first question. The check is skipped
    // when either list is empty.
    VQ_DCHECK(record.annotations.empty() || ask.set->core().questions().empty() ||
              record.annotations.front().name == ask.set->core().questions().front().name);
    // A record with no annotation stops the call with kNoValue, carrying the facts gathered so
    // far.
    if (record.annotations.empty()) return std::unexpected(Stop::after(kNoValue, std::move(drained->facts)));
    firsts.push_back(std::move(record.annotations.front()));
  }
  // Rebuilds a completed result from the drained facts and the first annotations, with an empty
  // third member, so it can be aligned.
  auto spread = aligned(rows, result::Completed<std::vector<public_::annotated::NamedAnnotation>>{
                                  std::move(drained->facts), std::move(firsts), {}});
  if (!spread) return std::unexpected(std::move(spread.error()));
  // The question's kind is captured before the move and stored with the annotations.
  const public_::question::Kind kind = ask.question.kind();
  return std::move(*spread).map(
      [kind](std::vector<std::optional<public_::annotated::NamedAnnotation>> all) {
        return Answers{Answers::Annotations{std::move(all), kind}};
      });
}

// Shared by both recognize forms: runs each_named over the present texts with the prepared options
// and start time, then aligns the entities with all rows.
[[nodiscard]] Outcome<EntityRows> recognized(
    const public_::engine::Engine& engine, const public_::recognize::Recognize& spec,
    std::optional<std::chrono::steady_clock::time_point> from, Rows rows, CallOptions options,
    const result::Observations& list) {
  return run(rows, std::move(options), list, [&](const Present& present, CallOptions prepared) {
    auto batch = recognition::each_named(engine, spec, present.texts, prepared, from);
    if (!batch) return Outcome<EntityRows>(std::unexpected(std::move(batch.error())));
    return aligned(rows, std::move(*batch));
  });
}

}  // namespace

// Two passes: the first counts the present rows so both vectors are reserved once. For rows {"a",
// null, "b"}, the result is positions {0, 2} and texts {"a", "b"}.
Present Present::of(Rows rows) {
  Present out;
  std::size_t count = 0;
  for (const auto& row : rows) count += row.has_value();
  out.positions.reserve(count);
  out.texts.reserve(count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) continue;
    out.positions.push_back(i);
    out.texts.push_back(*rows[i]);
  }
  return out;
}

// A Public stop without facts is returned unchanged. One with facts takes the gathered events; if
// the list yields none, it becomes EventsLost. Otherwise the events are reindexed against the
// positions and the stop becomes Accounted. An Accounted stop has only its details reindexed. A
// failed reindex replaces the stop with its own.
Stop settled_failure(Stop failure, const result::Observations& list,
                     std::span<const std::uint64_t> positions) {
  if (auto* p = std::get_if<Stop::Public>(&failure.alternative)) {
    const public_::results::call::Facts* facts = p->error.facts();
    if (facts == nullptr) return failure;
    // The facts are copied before p->error is moved out, since `facts` points into that error.
    public_::results::call::Facts copied = *facts;
    auto events = list.take();
    if (!events) return Stop{Stop::EventsLost{std::move(copied)}};
    if (auto done = stop::reindex(*events, positions); !done) return Stop::from(done.error());
    return Stop{Stop::Accounted{
        stop::AccountedFailure{std::move(copied), std::move(p->error), std::move(*events)}}};
  }
  if (auto* a = std::get_if<Stop::Accounted>(&failure.alternative)) {
    if (auto done = stop::reindex(a->failure.details, positions); !done) return Stop::from(done.error());
  }
  return failure;
}

Outcome<Answers> present(const AskColumn& op, Rows rows, CallOptions options,
                         result::Observations list) {
  // The op's batch and context replace the caller's options only when they are set.
  if (op.batch) options.batch = op.batch;
  if (op.context) options.context = op.context;
  return run(rows, std::move(options), list, [&](const Present& present, CallOptions prepared) {
    // Takes the decide path when there is no set or the kind is Banded; otherwise it annotates
    // through the set.
    const bool decide = op.set == nullptr || op.question.kind() == public_::question::Kind::Banded;
    return decide ? decided(op, present, rows, std::move(prepared))
                  : annotated(op, present, rows, std::move(prepared));
  });
}

Outcome<Columns> present(const AnnotateFrame& op, Rows rows, CallOptions options,
                         result::Observations list) {
  // Failed records are kept so answered can place a row for each present input.
  options.keep_failed_records = true;
  return run(rows, std::move(options), list, [&](const Present& present, CallOptions prepared) {
    return answered(op.engine, op.set, present.texts, rows, std::move(prepared));
  });
}

Outcome<Columns> present(const AnnotateColumn& op, Rows rows, CallOptions options,
                         result::Observations list) {
  // Unlike the ask column, this form carries a batch setting but no context.
  if (op.batch) options.batch = op.batch;
  options.keep_failed_records = true;
  return run(rows, std::move(options), list, [&](const Present& present, CallOptions prepared) {
    return answered(op.engine, op.set, present.texts, rows, std::move(prepared));
  });
}

// Both recognize ops go through the same recognized path; only their op type differs.
Outcome<EntityRows> present(const RecognizeFrame& op, Rows rows, CallOptions options,
                            result::Observations list) {
  return recognized(op.engine, op.spec, op.from, rows, std::move(options), list);
}

Outcome<EntityRows> present(const RecognizeColumn& op, Rows rows, CallOptions options,
                            result::Observations list) {
  return recognized(op.engine, op.spec, op.from, rows, std::move(options), list);
}

}  // namespace nullable
}  // namespace velquorin::py::frame
