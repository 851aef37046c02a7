// The engine work of the _Engine calls other than `ask`, as the call thread
// runs it: many-record decisions and filters, runtime-label details,
// annotation, rank and find, recognition and relations. Each operation
// takes the public engine handle and its own copies of the question (or
// question set, recognize or relate request) and the records, with the call
// options the call thread made (deadline, cancel token, interrupt check,
// observer), and gives the call's Completed value or the public error that
// ended it. Everything here
// is Python-free: no Python object reaches these routines, and they run
// without the interpreter lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "asked/question.h"
#include "asked/results.h"
#include "public/batch.h"
#include "public/engine.h"
#include "public/error.h"
#include "public/options.h"
#include "public/question.h"
#include "public/recognize.h"
#include "public/relate.h"
#include "public/results.h"
#include "public/set.h"
#include "result/collected.h"
#include "result/completed.h"

namespace velquorin::py::engine {

namespace operations {

// The value of `many` and `label_many`, in one of three forms (the
// variant's index is the form's tag): the records decided yes, in input
// order (filter); one decision class per record, in input order
// (decide_many); one judgment per record, in input order (label_many).
struct Many {
  std::variant<std::vector<std::string>, std::vector<result::DecisionClass>,
               std::vector<public_::results::Judgment>>
      value;
};

// A record of `order` with its place in the caller's list (from 0). The
// member `text` is what a row stream hands the engine.
struct Indexed {
  std::string text;
  std::uint64_t index = 0;
};

// The value of `order`: (record, probability) entries, most likely first
// for rank; none or one for find.
using Ordered = std::vector<std::pair<Indexed, double>>;

// filter when `filter` holds the filter question (kind guard "filter",
// plain decide only): the records decided yes. decide_many otherwise (kind
// guard "decide_many", decide in either form): one decision class per
// record. `options` carry the call's batch and shared context.
[[nodiscard]] Outcome<Many> many(const public_::engine::Engine& engine,
                                 const std::optional<public_::question::Question>& filter,
                                 const asked::Question& question, std::vector<std::string> records,
                                 public_::options::CallOptions options);

// Runtime-label choose, score and tag (and decide): each record's judgment
// from the details stream (kind guard "details_many").
[[nodiscard]] Outcome<Many> label_many(const public_::engine::Engine& engine,
                                       const public_::question::Question& question,
                                       std::vector<std::string> records,
                                       public_::options::CallOptions options);

// rank (`find` false) or find. Rank asks the question of every record and
// orders them by probability, most likely first, ties in input order; find
// asks one question over all records as units and gives the one chosen, or
// nothing ("none", or no choice). Every record is checked as evidence
// before anything is sent.
[[nodiscard]] Outcome<Ordered> order(const public_::engine::Engine& engine, bool find,
                                     const public_::question::Question& question,
                                     std::vector<std::string> records,
                                     public_::options::CallOptions options);

// Every member of `set` asked of every record: one JSON document per
// record, in input order. `options` carry the call's batch.
[[nodiscard]] Outcome<std::vector<std::string>> annotate(const public_::engine::Engine& engine,
                                                         const public_::set::QuestionSet& set,
                                                         std::vector<std::string> records,
                                                         public_::options::CallOptions options);

// The named entities of `text` (and their relations when the request has
// relation rules), as the module's values.
[[nodiscard]] Outcome<asked::Recognized> recognize(const public_::engine::Engine& engine,
                                                   const public_::recognize::Recognize& request,
                                                   const std::string& text,
                                                   public_::options::CallOptions options);

// The edges found between `entities`, as the module's values, in order.
[[nodiscard]] Outcome<std::vector<asked::Edge>> relate(
    const public_::engine::Engine& engine, const public_::relate::Relate& request,
    const std::vector<public_::relate::Entity>& entities, public_::options::CallOptions options);

}  // namespace operations
}  // namespace velquorin::py::engine
