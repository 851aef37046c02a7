// Relate requests, entities and edges, and the relate call.
#include "public/relate.h"

#include <exception>
#include <utility>

#include "core/json.h"
#include "core/render.h"
#include "engine/facade/observe.h"
#include "engine/facade/relate.h"
#include "engine/workers.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/question.h"
#include "public/question_file.h"
#include "public/results/observation.h"

namespace velquorin::public_::relate {

// Both texts pass error::well_formed first, so the core check only sees text that passed it. The
// core RelationEntity::make then refuses a blank name or kind, and its error is converted with
// Error::from. The public entity is rebuilt from the core entity's accessors, so it holds exactly
// what the core kept; the test shows " Ada " kept with its spaces.
std::expected<Entity, error::Error> Entity::make(std::string name, std::string kind) {
  if (auto checked = error::well_formed(name, "a relation entity's name"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = error::well_formed(kind, "a relation entity's kind"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto checked = core::relation::RelationEntity::make(std::move(name), std::move(kind));
  if (!checked) return std::unexpected(error::Error::from(checked.error()));
  return of(*checked);
}

// Makes no check of its own. It serves entities the core type already accepted, such as the
// endpoints of the edges relate_with returns.
Entity Entity::of(const core::relation::RelationEntity& entity) {
  return Entity(entity.name(), entity.kind());
}

std::expected<Relate, error::Error> Relate::from_json(std::string_view text) {
  // The JSON reader leaves UTF-8 to its caller.
  if (auto checked = error::well_formed(text, "a relate file"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The order is the text check, then parsing, then the field rule, so a file that does not parse
  // is refused for that before its fields are looked at.
  auto spec = core::relate_file::RelateSpec::parse(text);
  if (!spec) return std::unexpected(error::Error::from(spec.error()));
  // relate_with hands spec.admit only (name, kind) pairs. Any other pointer is a usage error even
  // when the file parsed; the test's "/who" is one. A file without `fields` passes, as kFile does,
  // so the parsed defaults are these two pointers.
  if (spec->fields.name.text() != "/name" || spec->fields.kind.text() != "/kind") {
    return std::unexpected(error::Error::usage(
        "a library relate reads each entity's name and kind, so `fields` keeps /name and /kind"));
  }
  return Relate(std::move(*spec));
}

std::expected<Relate, error::Error> Relate::load(const std::string& path) {
  auto text = question_file::load_text(path, "relate file");
  if (!text) return std::unexpected(std::move(text.error()));
  auto relate = from_json(*text);
  // Loader errors pass through as they are. A from_json refusal is remade as Kind::Local with the
  // same message, which the test checks.
  if (!relate) return std::unexpected(error::Error::of(error::Kind::Local, relate.error().message()));
  return relate;
}

// Called on an rvalue. On success the builder is moved into the result, so the object it was
// called on must not be used again. On refusal nothing is moved and the caller's builder keeps its
// rules, which the test relies on when it copies `once`.
std::expected<RelateBuilder, error::Error> RelateBuilder::relation(recognize::RelationRule rule) && {
  if (auto added = recognize::add_rule(rules_, rule); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::move(*this);
}

// question::cut only validates; the stored value is `x` itself. The test shows 1.0 accepted and
// 0.0 and NaN refused. A second call overwrites the first cut.
std::expected<RelateBuilder, error::Error> RelateBuilder::threshold(double x) && {
  if (auto checked = question::cut(x); !checked) return std::unexpected(std::move(checked.error()));
  threshold_ = x;
  return std::move(*this);
}

namespace {

// {"version":1,"relate":{"relations":[..]},"threshold":x}, the cut left out
// when none was set.
struct Document {
  // A reference into the builder's rules_, so a Document must not outlive the builder. build uses
  // it within one expression.
  const std::vector<core::relation::RelationRule>& rules;
  std::optional<double> threshold;
};

void write_json(core::json::Writer& w, const Document& d) {
  w.begin_object();
  w.key("version");
  w.unsigned_integer(1);
  w.key("relate");
  w.begin_object();
  w.key("relations");
  w.begin_array();
  for (const auto& rule : d.rules) core::relation::write_json(w, rule);
  w.end_array();
  w.end_object();
  // With no cut the key is left out, so the parsed spec has no cut and relate_with falls back to
  // 0.5.
  if (d.threshold) {
    w.key("threshold");
    w.floating(*d.threshold);
  }
  w.end_object();
}

}  // namespace

// The spec is not assembled directly: the builder is rendered as relate-file JSON and parsed back,
// so it meets the same checks a file does; an empty rule list, for one, is refused as a usage
// error. A render failure is a defect. No `fields` key is written, so the defaults from_json
// accepts apply.
std::expected<Relate, error::Error> RelateBuilder::build() && {
  auto text = core::render::json_line(Document{rules_, threshold_});
  if (!text) return std::unexpected(error::Error::defect("a relate request could not be written"));
  auto spec = core::relate_file::RelateSpec::parse(*text);
  if (!spec) return std::unexpected(error::Error::from(spec.error()));
  return Relate(std::move(*spec));
}

}  // namespace velquorin::public_::relate

namespace velquorin::public_::engine {

namespace {

// The relate result event with its edges; nothing for a call without an
// observer.
void observe_row(options::Stop& stop, const std::vector<relate::Edge>& edges) {
  // The event carries a pointer to `edges`. Both callers pass a local vector that is still alive
  // while observe runs.
  if (!stop.has_observer()) return;
  stop.observe(results::observation::RecordObservation{
      .value_event = results::observation::ValueEvent::Related, .edges = &edges});
}

}  // namespace

std::expected<results::call::Call<std::vector<relate::Edge>>, error::Error> Engine::relate_with(
    const relate::Relate& relate, const std::vector<relate::Entity>& entities,
    options::CallOptions options) const {
  using Edges = std::vector<relate::Edge>;
  // Checked before Stop::begin, so this refusal carries no call facts. The test's message is
  // "relate does not take a shared context".
  if (auto alone = options.without_context("relate"); !alone) {
    return std::unexpected(std::move(alone.error()));
  }
  const core::relate_file::RelateSpec& spec = relate.spec();
  std::vector<std::pair<std::string, std::string>> given;
  given.reserve(entities.size());
  // The caller's order is kept. For an `either` rule the edge's source is whichever entity came
  // first here.
  for (const relate::Entity& e : entities) given.emplace_back(e.name(), e.kind());
  // Refusals here and in the preparation below come before any Stop, so they carry no facts. The
  // test's 256-entity list is refused this way.
  auto admitted = spec.admit(given);
  if (!admitted) return std::unexpected(error::Error::from(admitted.error()));

  // An empty admission, such as an empty entity list, needs no model or backend. A Stop is still
  // begun and finished, so the caller gets facts and an observer gets its Related event with no
  // edges.
  if (admitted->empty()) {
    auto stop = options::Stop::begin(std::move(options));
    if (!stop) return std::unexpected(std::move(stop.error()));
    stop->set_prices(prices());
    // Any exception is turned into a defect so nothing is thrown out of the public call. The
    // outcome then goes through finish, which may replace it. Facts are read after finish.
    std::expected<Edges, error::Error> outcome = [&]() -> std::expected<Edges, error::Error> {
      try {
        return velquorin::engine::workers::with_engine_diagnostics(
            [&]() -> std::expected<Edges, error::Error> {
              Edges none;
              observe_row(*stop, none);
              return none;
            });
      } catch (...) {
        return std::unexpected(error::Error::defect("the engine panicked below the public door"));
      }
    }();
    outcome = stop->finish(std::move(outcome));
    results::call::Facts facts = stop->facts();
    if (!outcome) return std::unexpected(error::Error::with_facts(std::move(outcome.error()), facts));
    return results::call::Call<Edges>{std::move(*outcome), std::move(facts)};
  }

  auto facade = for_model(spec.model);
  if (!facade) return std::unexpected(std::move(facade.error()));
  auto prepared = velquorin::engine::facade::relate::relations(
      *admitted, spec, (*facade)->settings().backend, profile());
  if (!prepared) return std::unexpected(error::Error::from(std::move(prepared.error())));
  // Example: a builder without threshold() writes no cut, so its request runs at 0.5.
  const double threshold = spec.threshold.is_cut() ? spec.threshold.cut_value() : 0.5;
  // The Stop begins only after preparation succeeded, so a preparation failure reports no facts.
  auto stop = options::Stop::begin(std::move(options));
  if (!stop) return std::unexpected(std::move(stop.error()));
  stop->set_prices(prices());
  options::Stop& block = *stop;
  return block.run_call([&](const velquorin::engine::Cancel& cancel) -> std::expected<Edges, error::Error> {
    // The observer and the row context are locals of the lambda, and both must outlive
    // relate_observed. The observer is labelled with the backend URL.
    results::observation::StageObserver observer(
        block, std::string((*facade)->settings().backend.url.text()));
    velquorin::engine::facade::observe::RowContext rows(&observer);
    auto ran = (*facade)->relate_observed(*prepared, *admitted, cancel, threshold, rows);
    if (!ran) return std::unexpected(error::Error::from(std::move(ran.error())));
    // One failed question fails the whole call, even when the others answered. Example: Ada and
    // Bob (person) with Acme (company) under kFile make 3 planned questions: two works_for pairs
    // and one knows pair. One failure gives "the backend failed 1 of 3 relation questions".
    if (ran->failed > 0) {
      return std::unexpected(error::Error::of(
          error::Kind::Backend, "the backend failed " + std::to_string(ran->failed) + " of " +
                                    std::to_string(prepared->planned.places()) +
                                    " relation questions"));
    }
    Edges edges;
    edges.reserve(ran->edges.size());
    // Edges keep the facade's order. Each edge's JSON line is rendered from the core edge, not
    // from the public copy.
    for (const auto& edge : ran->edges) {
      auto json = core::render::json_line(edge);
      if (!json) return std::unexpected(error::Error::defect("a result could not be written as JSON"));
      edges.push_back(relate::Edge{edge.relation, relate::Entity::of(edge.source),
                                   relate::Entity::of(edge.target), std::move(*json),
                                   edge.probability, edge.either});
    }
    // The event fires only after every edge is built, so an observer never sees a partial list.
    observe_row(block, edges);
    return edges;
  });
}

}  // namespace velquorin::public_::engine
