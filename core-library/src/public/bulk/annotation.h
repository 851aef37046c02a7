// The question source of an annotate call and its rows. Annotating asks
// every member of a question set of each record: members that read the
// same fields form a group whose evidence is those fields alone, and each
// group is asked in requests of its own. Its rows are the records'
// annotations, rendered into one JSON line and named answers here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/pack.h"
#include "core/question_set.h"
#include "core/result.h"
#include "engine/facade/annotate.h"
#include "engine/pipeline.h"
#include "public/annotated.h"
#include "public/asking.h"
#include "public/engine.h"
#include "public/error.h"
#include "public/options.h"
#include "public/results.h"
#include "public/results/observation.h"

namespace velquorin::public_::bulk::annotation {

using Annotation = velquorin::engine::facade::annotate::Annotation;

// Built once per call and read-only afterwards; used by the scheduler's
// thread only.
class Annotating {
 public:
  using Input = asking::Text;
  using Row = Annotation;
  using Miss = error::Error;

  // Copies the engine's backend and profile; groups the members. Never
  // fails.
  static Annotating make(const engine::Engine& engine, core::question_set::QuestionSet set);
  static Annotating make(const core::backend::Backend& backend,
                         std::optional<core::backend_profile::BackendProfile> profile,
                         core::question_set::QuestionSet set);

  // The wire questions of every group, group after group. A group's
  // evidence is what its pointers select (the whole record for the empty
  // pointer), so each group is its own request state and no field that no
  // member reads is sent. Misses (usage unless named a defect): blank text
  // ("evidence is text, not white space"); a record that is too large, not
  // UTF-8 or broken JSON; a pointer that finds nothing ("the record holds
  // nothing at `P`"); selected evidence past the profile's evidence bytes
  // ("a request passes a profile limit"); the defects "a document reading
  // takes no pointer", "a checked question set could not read its parts",
  // "a group points outside its set", "an annotate group asks nothing",
  // "a request could not be written as JSON".
  [[nodiscard]] std::expected<std::vector<core::pack::Ask>, error::Error> asks(
      const asking::Text& record);
  // The record's annotation from its answers in ask order. A member whose
  // question failed keeps its cause; the record still has a row. Misses:
  // replies from two model versions, and the converted engine errors of
  // answers that cannot be read.
  [[nodiscard]] std::expected<Annotation, error::Error> row(
      const asking::Text& record, std::vector<velquorin::engine::pipeline::Answered> answers);
  std::size_t record(const asking::Text& record) const noexcept { return record.index; }

  // Member indices per group, groups in the order of their first member.
  const std::vector<std::vector<std::size_t>>& groups() const noexcept { return groups_; }

 private:
  Annotating(std::optional<core::backend_profile::BackendProfile> profile,
             core::question_set::QuestionSet set, std::vector<std::vector<std::size_t>> groups,
             core::backend::Backend backend)
      : profile_(std::move(profile)),
        set_(std::move(set)),
        groups_(std::move(groups)),
        backend_(std::move(backend)) {}

  std::optional<core::backend_profile::BackendProfile> profile_;
  core::question_set::QuestionSet set_;
  std::vector<std::vector<std::size_t>> groups_;
  core::backend::Backend backend_;
};

using Failed = velquorin::engine::pipeline::Failed<error::Error>;
using RowResult = velquorin::engine::pipeline::RowResult<Annotating>;

// What a record's annotation shows its caller.
struct Rendered {
  std::vector<std::pair<std::string, core::result::AnnotatedValue>> values;
  // The values as one line of JSON: an object keyed by member name in set
  // order.
  std::string text;
  // One observation per member when the call observes, else empty.
  std::vector<std::pair<std::string, results::observation::ObservedQuestion>> observed;
};

// Renders `annotation` (consumed). With `observes`, each member's entry is
// observed with the set's profile name, the engine's address and the
// record's model (the engine's without one). Errors: an observation's own,
// the defect "a result could not be written as JSON".
[[nodiscard]] std::expected<Rendered, error::Error> rendered(
    const core::question_set::QuestionSet& set, const engine::Engine& engine, Annotation annotation,
    bool observes);

// The public error of a failed record: its own miss unchanged; a packing
// refusal as asking::packed gives it; a request or run failure as the
// engine error's public form.
[[nodiscard]] error::Error failure(Failed failed);

// The named answers and JSON line of one record's row, observed on `stop`
// (member events at positions 0, 1, ..., then the row event). Errors: the
// record's failure; the rendering's; the defect "the annotation observer
// panicked"; when every member failed, the members are observed and the
// result is the backend error "a backend question failed in a batch",
// unless `keep_failed` hands such a record on with its failed answers.
[[nodiscard]] std::expected<std::pair<std::vector<annotated::NamedAnnotation>, results::Written>,
                            error::Error>
annotated_row(const core::question_set::QuestionSet& set, const engine::Engine& engine,
              options::Stop& stop, std::uint64_t index, RowResult row, bool keep_failed = false);

// The annotate call's row builder: annotated_row with the fed record, or
// the defect "a row arrived with no record" when none came (after the
// observations). Runs on the thread that consumes the rows.
template <class K>
[[nodiscard]] std::expected<annotated::AnnotatedRecord<K>, error::Error> row_of(
    const core::question_set::QuestionSet& set, const engine::Engine& engine, options::Stop& stop,
    std::uint64_t index, std::optional<K> record, RowResult row, bool keep_failed = false) {
  auto parts = annotated_row(set, engine, stop, index, std::move(row), keep_failed);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!record) return std::unexpected(error::Error::defect("a row arrived with no record"));
  return annotated::AnnotatedRecord<K>{std::move(*record), std::move(parts->first),
                                       std::move(parts->second)};
}

}  // namespace velquorin::public_::bulk::annotation
