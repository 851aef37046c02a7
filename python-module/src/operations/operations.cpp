// The engine work of the _Engine calls on the call thread; engine/
// operations.h gives the contract.
#include "operations/operations.h"

#include <span>

#include "core/find.h"
#include "core/order.h"
#include "core/records.h"
#include "public/many.h"
#include "public/pull.h"
#include "public/results/found.h"

namespace velquorin::py::engine::operations {
namespace {

using public_::error::Error;
using QKind = public_::question::Kind;
namespace batch = public_::batch;
namespace results = public_::results;

// Maps each core decision to the result class of the same name, one to one.
result::DecisionClass class_of(core::answer::Decision decision) noexcept {
  switch (decision) {
    case core::answer::Decision::Yes:
      return result::DecisionClass::Yes;
    case core::answer::Decision::No:
      return result::DecisionClass::No;
    case core::answer::Decision::Undecided:
      return result::DecisionClass::Undecided;
  }
  std::unreachable();
}

// The records numbered from 0 in input order, within the engine's record
// limit, each checked as evidence before anything is sent: what rank and
// find hand on.
[[nodiscard]] std::expected<std::vector<Indexed>, Error> indexed(
    const public_::engine::Engine& engine, std::vector<std::string> records) {
  // The record limit is applied before any checks, and its error is passed on unchanged.
  auto within = public_::engine::Engine::within_limit(engine.record_limit(), std::move(records));
  if (!within) return std::unexpected(std::move(within.error()));
  std::vector<Indexed> out;
  out.reserve(within->size());
  for (std::size_t i = 0; i < within->size(); ++i) {
    std::string& text = (*within)[i];
    // Each record is checked as evidence in order, and the first failure stops the whole call
    // before anything is sent.
    if (auto checked = public_::engine::evidence(text, "a record"); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // The index is the record's position after within_limit, counted from 0.
    out.push_back(Indexed{std::move(text), static_cast<std::uint64_t>(i)});
  }
  return out;
}

// Admits only rank questions and pulls one probability row per record from a decision stream. It
// then reorders the rows by core::order::ranking and returns them with the call's facts.
[[nodiscard]] Outcome<Ordered> rank(const public_::engine::Engine& engine,
                                    const public_::question::Question& question,
                                    std::vector<std::string> records,
                                    public_::options::CallOptions options) {
  if (auto admitted = public_::engine::Engine::only(question, {QKind::Rank}, "rank"); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  auto items = indexed(engine, std::move(records));
  if (!items) return std::unexpected(std::move(items.error()));
  using Row = results::Row<Indexed, double>;
  std::unique_ptr<batch::Source<Row>> stream = public_::many::decisions<Row>(
      engine, question, batch::Records<Indexed>::of(std::move(*items)), std::move(options),
      public_::many::Operation{"rank", {QKind::Rank}}, public_::many::Probability<Indexed>{});
  std::vector<Row> rows;
  for (;;) {
    // An empty pull ends the stream; a pull that holds an error ends the call with that error and
    // drops the rows gathered so far.
    batch::Pulled<Row> pulled = stream->pull();
    if (!pulled) break;
    if (!*pulled) return std::unexpected(std::move(pulled->error()));
    rows.push_back(std::move(**pulled));
  }
  // Facts are read only after the stream is drained and are copied before the reset, since the
  // pointer belongs to the stream.
  const results::call::Facts* facts = stream->facts();
  if (facts == nullptr) return std::unexpected(Error::defect("a completed rank has no facts"));
  const results::call::Facts kept = *facts;
  stream.reset();
  // Probabilities stay in row order, so each index from ranking points back into rows. For
  // example, with probabilities [0.2, 0.9], ranking's indices decide whether record 0 or record 1
  // comes first in `ranked`.
  std::vector<double> probabilities;
  probabilities.reserve(rows.size());
  for (const Row& row : rows) probabilities.push_back(row.value);
  Ordered ranked;
  ranked.reserve(rows.size());
  for (std::size_t i : core::order::ranking(probabilities)) {
    ranked.emplace_back(std::move(rows[i].record), rows[i].value);
  }
  return result::Completed<Ordered>::make(std::move(ranked), kept);
}

// Refuses context options first, then admits find and find-none questions. It runs one find call
// over all the records and returns at most one record: the chosen one, with its probability.
[[nodiscard]] Outcome<Ordered> find(const public_::engine::Engine& engine,
                                    const public_::question::Question& question,
                                    std::vector<std::string> records,
                                    public_::options::CallOptions options) {
  if (auto no_context = options.without_context("find"); !no_context) {
    return std::unexpected(std::move(no_context.error()));
  }
  if (auto admitted =
          public_::engine::Engine::only(question, {QKind::Find, QKind::FindNone}, "find");
      !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  // Whether the question offers a none choice decides both the unit range in the error and how the
  // answer is read.
  const bool offers_none = question.kind() == QKind::FindNone;
  auto items = indexed(engine, std::move(records));
  if (!items) return std::unexpected(std::move(items.error()));
  // A find question carries its text in a decide question without
  // meanings; the reader refuses blank text, so a null one is a fault.
  const core::text::QuestionText& text = question.question().text();
  // A text of kind Null is reported as a defect, not as a usage error.
  if (text.value().kind() == core::json::Json::Kind::Null) {
    return std::unexpected(Error::defect("a find question held no text"));
  }
  // The facade for this question provides the backend model that the find is built for.
  auto facade = engine.asking(question);
  if (!facade) return std::unexpected(std::move(facade.error()));
  std::vector<core::records::Record> units;
  units.reserve(items->size());
  // Units copy the texts here because the texts themselves are moved into found_units later.
  for (const Indexed& item : *items) units.emplace_back(item.text);
  // The units are cleared once make returns; from here on the call uses only the built find.
  auto made = core::find::Find::make(text, units, (*facade)->settings().backend.model, offers_none);
  if (!made) {
    // Whatever kept the find from being built, the caller can only change
    // the number of records.
    return std::unexpected(Error::usage(offers_none
                                            ? "a find question offering none takes 2 to 254 units"
                                            : "find takes 2 to 255 units"));
  }
  units.clear();
  // Stop takes over the options, gets the engine's prices, and runs the pull with a cancel token.
  auto stop = public_::options::Stop::begin(std::move(options));
  if (!stop) return std::unexpected(std::move(stop.error()));
  stop->set_prices(engine.prices());
  // The shared facade is bound to a reference so that the lambda can capture it without a copy.
  const std::shared_ptr<const velquorin::engine::facade::Engine>& asked = *facade;
  auto called = stop->run_call([&](const velquorin::engine::Cancel& cancel) {
    return public_::pull::found(*stop, cancel, *asked, question, *made);
  });
  if (!called) return std::unexpected(std::move(called.error()));
  std::vector<results::found::Unit> found_units;
  found_units.reserve(items->size());
  // The texts are moved out of items here; items is not read after this loop.
  for (Indexed& item : *items) found_units.push_back({std::move(item.text), item.index});
  // try_map turns the raw answer into a Found over the original units; a failure there ends the
  // call.
  auto chosen = std::move(*called).try_map([&](velquorin::engine::facade::Found answer) {
    return results::found::Found::make(std::move(found_units), offers_none, std::move(answer));
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  Ordered value;
  const results::found::Found& found = chosen->value;
  // Value stays empty when there is no choice, when the choice index is past the candidates, or
  // when the chosen candidate has no unit. Otherwise it holds exactly one entry.
  if (const std::optional<std::size_t>& unit = found.choice.unit;
      unit && *unit < found.candidates.size() && found.candidates[*unit].unit) {
    const results::found::Candidate& candidate = found.candidates[*unit];
    value.emplace_back(Indexed{candidate.unit->text, candidate.unit->index},
                       candidate.probability);
  }
  return result::Completed<Ordered>::make(std::move(value), chosen->facts);
}

}  // namespace

// With a filter, the records the filter keeps are returned as texts and `question` is not used.
// Without one, each record gets the decision class of its answer, in row order.
Outcome<Many> many(const public_::engine::Engine& engine,
                   const std::optional<public_::question::Question>& filter,
                   const asked::Question& question, std::vector<std::string> records,
                   public_::options::CallOptions options) {
  if (filter) {
    auto kept = collected(engine.filter_with(
        *filter, batch::Records<std::string>::of(std::move(records)), std::move(options)));
    if (!kept) return std::unexpected(std::move(kept.error()));
    return std::move(*kept).map(
        [](std::vector<std::string> texts) { return Many{std::move(texts)}; });
  }
  auto rows = collected(engine.decide_many_with(
      question.question, batch::Records<std::string>::of(std::move(records)), std::move(options)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(*rows).map([](std::vector<results::Row<std::string, results::Answer>> rows) {
    std::vector<result::DecisionClass> classes;
    classes.reserve(rows.size());
    for (const auto& row : rows) classes.push_back(class_of(row.value.decision));
    return Many{std::move(classes)};
  });
}

// Keeps only each row's judgment, moved out of its details, in row order.
Outcome<Many> label_many(const public_::engine::Engine& engine,
                         const public_::question::Question& question,
                         std::vector<std::string> records, public_::options::CallOptions options) {
  auto rows = collected(engine.details_many_with(
      question, batch::Records<std::string>::of(std::move(records)), std::move(options)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(*rows).map([](std::vector<results::Row<std::string, results::Details>> rows) {
    std::vector<results::Judgment> judgments;
    judgments.reserve(rows.size());
    for (auto& row : rows) judgments.push_back(std::move(row.value.answer));
    return Many{std::move(judgments)};
  });
}

// Dispatches on find_one: true runs find, which returns at most one record, and false runs rank,
// which returns every record in ranked order.
Outcome<Ordered> order(const public_::engine::Engine& engine, bool find_one,
                       const public_::question::Question& question,
                       std::vector<std::string> records, public_::options::CallOptions options) {
  if (find_one) return find(engine, question, std::move(records), std::move(options));
  return rank(engine, question, std::move(records), std::move(options));
}

// Each annotated record gives its JSON line as text, one per row, in row order.
Outcome<std::vector<std::string>> annotate(const public_::engine::Engine& engine,
                                           const public_::set::QuestionSet& set,
                                           std::vector<std::string> records,
                                           public_::options::CallOptions options) {
  auto rows = collected(engine.annotate_with(
      set, batch::Records<std::string>::of(std::move(records)), std::move(options)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(*rows).map(
      [](std::vector<public_::annotated::AnnotatedRecord<std::string>> rows) {
        std::vector<std::string> documents;
        documents.reserve(rows.size());
        for (const auto& row : rows) documents.push_back(row.json_line.text());
        return documents;
      });
}

// The engine's recognition result is converted to its asked form and keeps the call's facts.
Outcome<asked::Recognized> recognize(const public_::engine::Engine& engine,
                                     const public_::recognize::Recognize& request,
                                     const std::string& text,
                                     public_::options::CallOptions options) {
  auto call = engine.recognize_with(request, text, std::move(options));
  if (!call) return std::unexpected(std::move(call.error()));
  return result::Completed<asked::Recognized>::make(asked::Recognized::from(call->value),
                                                    call->facts);
}

// Each relate edge is converted in order, and the call's facts are kept with the edges.
Outcome<std::vector<asked::Edge>> relate(const public_::engine::Engine& engine,
                                         const public_::relate::Relate& request,
                                         const std::vector<public_::relate::Entity>& entities,
                                         public_::options::CallOptions options) {
  auto call = engine.relate_with(request, entities, std::move(options));
  if (!call) return std::unexpected(std::move(call.error()));
  std::vector<asked::Edge> edges;
  edges.reserve(call->value.size());
  for (const public_::relate::Edge& edge : call->value) edges.push_back(asked::Edge::from(edge));
  return result::Completed<std::vector<asked::Edge>>::make(std::move(edges), call->facts);
}

}  // namespace velquorin::py::engine::operations
