// The annotate operation of the frame and column calls: annotates the
// present rows with a question set and turns the engine's records into one
// cell column per member, in set order, and the column "failed" holding,
// per row, each failed member's marker {kind, cause} read from the record's
// written JSON.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "frame/nullable.h"
#include "public/annotated.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/question.h"
#include "public/set.h"
#include "result/completed.h"

namespace velquorin::py::frame {

// A member of the set as the columns need it: its name and its kind.
struct Member {
  std::string name;
  public_::question::Kind kind;
};

std::vector<Member> members_of(const public_::set::QuestionSet& set);

using Records = std::vector<public_::annotated::AnnotatedRecord<std::string_view>>;

// Runs annotate over `texts` (the present rows of `rows`) with `options` as
// given and builds the columns. A failure of the engine is the public error
// as it came; engine output that does not fit is a refusal with the call's
// facts. The details are left empty (the run of `present` fills them).
[[nodiscard]] Outcome<Columns> answered(const public_::engine::Engine& engine,
                                        const public_::set::QuestionSet& set,
                                        std::span<const std::string_view> texts, Rows rows,
                                        public_::options::CallOptions options);

// The columns of `records` (one per present row of `rows`, in order): the
// i-th annotation of a record answers the i-th member, whatever its name;
// a failed answer's marker is looked up by the member's name. The part of
// `answered` after the engine's rows are drained.
[[nodiscard]] Outcome<Columns> columns(std::span<const Member> members, Rows rows,
                                       result::Completed<Records> records);

// A copy of the text of `member` ("kind" or "cause") of a marker's "failed"
// object, or "the engine's failure marker has no {member}".
[[nodiscard]] std::expected<std::string, std::string> failure_cell(const core::json::Json& failed,
                                                                   std::string_view member);

}  // namespace velquorin::py::frame
