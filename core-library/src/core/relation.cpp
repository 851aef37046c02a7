// Relation entities, the state evidence and the JSON forms.
#include "core/relation.h"

#include <utility>

#include "core/render.h"
#include "core/text.h"

namespace velquorin::core::relation {

// Every enumerator returns inside the switch, so reaching the end is marked unreachable.
std::string_view message(RelationError::Kind kind) noexcept {
  switch (kind) {
    case RelationError::Kind::BlankEntity:
      return "a relation entity has a nonblank name and kind";
    case RelationError::Kind::Unwritable:
      return "the relation state could not be written as JSON";
  }
  std::unreachable();
}

std::string RelationError::message() const { return std::string(relation::message(value)); }

// Refuses when either text is blank by text::is_blank. Otherwise both strings are moved in
// unchanged, without trimming.
std::expected<RelationEntity, RelationError> RelationEntity::make(std::string name,
                                                                  std::string kind) {
  if (text::is_blank(name) || text::is_blank(kind)) {
    return std::unexpected(RelationError{RelationError::Kind::BlankEntity});
  }
  return RelationEntity(std::move(name), std::move(kind));
}

// Apart from the "*" side, only byte-for-byte equality matches. "Person" does not match "person".
bool matches(std::string_view side, std::string_view kind) noexcept {
  return side == kAnySide || side == kind;
}

std::string item_id(std::size_t position) {
  // Appended rather than "i" + to_string(...): GCC 12 at -O3 reports a false
  // -Wrestrict overlap in the prepending insert that form compiles to.
  std::string id = "i";
  id += std::to_string(position);
  return id;
}

// Builds a RelationState, renders it as one JSON line and parses that line back. The first blank
// pair ends the call with BlankEntity, and no partial state is returned.
std::expected<json::Json, RelationError> state_evidence(
    std::optional<std::string_view> evidence,
    std::span<const std::pair<std::string_view, std::string_view>> entities) {
  RelationState state;
  if (evidence) state.evidence = std::string(*evidence);
  state.entities.reserve(entities.size());
  std::size_t position = 0;
  for (const auto& [name, kind] : entities) {
    if (text::is_blank(name) || text::is_blank(kind)) {
      return std::unexpected(RelationError{RelationError::Kind::BlankEntity});
    }
    // The pre-increment makes ids 1-based: the first pair is "i1" and the third is "i3".
    state.entities.push_back(
        {item_id(++position), std::string(name), std::string(kind)});
  }
  // Written and read back, so that the value holds exactly the text the
  // backend will be sent, members in the written order.
  const auto line = render::json_line(state);
  // A render failure and a read-back that is not an object both become Unwritable.
  if (!line) return std::unexpected(RelationError{RelationError::Kind::Unwritable});
  auto value = json::Json::parse(*line);
  if (!value || !value->is_object()) {
    return std::unexpected(RelationError{RelationError::Kind::Unwritable});
  }
  return std::move(*value);
}

void write_json(json::Writer& w, const RelationEntity& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name());
  w.key("kind");
  w.string(e.kind());
  w.end_object();
}

namespace {

// Shared by both edge overloads. It needs write_json overloads for the entity type, and "either"
// is written only when true.
template <class Entity>
void write_edge(json::Writer& w, const RelationEdge<Entity>& edge) {
  w.begin_object();
  w.key("relation");
  w.string(edge.relation);
  w.key("source");
  write_json(w, edge.source);
  w.key("target");
  write_json(w, edge.target);
  w.key("probability");
  // A probability that is not finite is written as null instead of a number.
  w.floating_or_null(edge.probability);
  if (edge.either) {
    w.key("either");
    w.boolean(true);
  }
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const RelationEdge<RelationEntity>& edge) { write_edge(w, edge); }

void write_json(json::Writer& w, const RelationEdge<recognize::RecognizedName>& edge) {
  write_edge(w, edge);
}

void write_json(json::Writer& w, const StateEntity& e) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("name");
  w.string(e.name);
  w.key("kind");
  w.string(e.kind);
  w.end_object();
}

void write_json(json::Writer& w, const RelationState& s) {
  w.begin_object();
  // "evidence" is written only when a text is present, which is why relate's evidence starts with
  // "entities".
  if (s.evidence) {
    w.key("evidence");
    w.string(*s.evidence);
  }
  w.key("entities");
  w.begin_array();
  for (const StateEntity& e : s.entities) write_json(w, e);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const RelationRule& rule) {
  w.begin_object();
  w.key("name");
  w.string(rule.name);
  w.key("source");
  w.string(rule.source);
  w.key("target");
  w.string(rule.target);
  w.key("reads");
  w.string(rule.reads);
  // "either" is always written, while "single" appears only when true.
  w.key("either");
  w.boolean(rule.either);
  if (rule.single) {
    w.key("single");
    w.boolean(true);
  }
  w.end_object();
}

}  // namespace velquorin::core::relation
