// The shared vocabulary of relation extraction (relate over given entities,
// and the relation step of recognize): entities, rules, edges with their
// either-way normalisation, and the state evidence every relation question
// carries, with the JSON forms of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_shape.h"
#include "core/json.h"
#include "core/recognize.h"

namespace velquorin::core::relation {

// Why an entity or the state evidence was refused. Each kind is one fixed
// sentence, so the error holds only its kind.
struct [[nodiscard]] RelationError {
  enum class Kind : std::uint8_t {
    // An entity's name or kind is empty or white space.
    BlankEntity,
    // The state evidence could not be written and read back as JSON.
    Unwritable,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (relation::message of the kind).
  std::string message() const;
  friend bool operator==(const RelationError&, const RelationError&) = default;
};
static_assert(error_shape::ModuleError<RelationError>);

std::string_view message(RelationError::Kind kind) noexcept;

// One entity given to relate. Name and kind are never blank (after trimming
// Unicode white space) and are kept exactly as given.
class RelationEntity {
 public:
  // Error: BlankEntity.
  [[nodiscard]] static std::expected<RelationEntity, RelationError> make(std::string name,
                                                                         std::string kind);
  const std::string& name() const noexcept { return name_; }
  const std::string& kind() const noexcept { return kind_; }
  friend bool operator==(const RelationEntity&, const RelationEntity&) = default;

 private:
  RelationEntity(std::string name, std::string kind)
      : name_(std::move(name)), kind_(std::move(kind)) {}
  std::string name_;
  std::string kind_;
};

// The one-character side that matches every kind.
inline constexpr std::string_view kAnySide = "*";

// One relation that may be asked about. Texts are kept as written.
struct RelationRule {
  std::string name;
  // A kind, or "*" for any kind.
  std::string source;
  std::string target;
  // The words placed between the two entity ids in a question.
  std::string reads;
  // The relation holds both ways.
  bool either = false;
  // Each source has at most one target, asked as one menu per source.
  bool single = false;
  friend bool operator==(const RelationRule&, const RelationRule&) = default;
};

// True when `side` is "*" or equals `kind` byte for byte (no trimming, no
// case folding).
bool matches(std::string_view side, std::string_view kind) noexcept;

// What relation planning reads of an entity: its name (a recognized name's
// text) and its kind.
inline std::string_view name_of(const RelationEntity& e) noexcept { return e.name(); }
inline std::string_view kind_of(const RelationEntity& e) noexcept { return e.kind(); }
inline std::string_view name_of(const recognize::RecognizedName& n) noexcept { return n.text; }
inline std::string_view kind_of(const recognize::RecognizedName& n) noexcept { return n.kind; }

// One found relation between two entities of a list. When `either` is true,
// `source` is the one that came first in the list.
template <class Entity>
struct RelationEdge {
  std::string relation;
  Entity source;
  Entity target;
  double probability = 0.0;
  bool either = false;
  friend bool operator==(const RelationEdge&, const RelationEdge&) = default;
};

// Appends at most one edge for `rule` between entities[source] and
// entities[target]: an either rule runs from the earlier entity to the later
// one; a self pair or an index past the list appends nothing.
template <class Entity>
void push_edge(std::vector<RelationEdge<Entity>>& edges, std::span<const Entity> entities,
               const RelationRule& rule, std::size_t source, std::size_t target,
               double probability) {
  if (rule.either && target < source) std::swap(source, target);
  if (source == target || source >= entities.size() || target >= entities.size()) return;
  edges.push_back(RelationEdge<Entity>{rule.name, entities[source], entities[target], probability,
                                       rule.either});
}

// The id that questions and the state evidence give an entity: "i" + its
// 1-based position in the evidence list.
std::string item_id(std::size_t position);

// One entity as the backend sees it: its id, its name and kind.
struct StateEntity {
  std::string id;
  std::string name;
  std::string kind;
  friend bool operator==(const StateEntity&, const StateEntity&) = default;
};

// The evidence of all relation questions of one call: the recognized text
// (recognize only) and the numbered entities.
struct RelationState {
  std::optional<std::string> evidence;
  std::vector<StateEntity> entities;
  friend bool operator==(const RelationState&, const RelationState&) = default;
};

// The state evidence over (name, kind) pairs in list order, as a JSON object
// {"evidence":..,"entities":[{"id":"i1","name":..,"kind":..},..]} ("evidence"
// only with a text). Errors: BlankEntity when a name or kind is blank,
// Unwritable when the text does not read back as an object.
[[nodiscard]] std::expected<json::Json, RelationError> state_evidence(
    std::optional<std::string_view> evidence,
    std::span<const std::pair<std::string_view, std::string_view>> entities);

// The same over entities of either kind, in list order.
template <class Entity>
[[nodiscard]] std::expected<json::Json, RelationError> state_evidence(
    std::optional<std::string_view> evidence, std::span<const Entity> entities) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(entities.size());
  for (const Entity& e : entities) pairs.emplace_back(name_of(e), kind_of(e));
  return state_evidence(evidence, std::span<const std::pair<std::string_view, std::string_view>>(pairs));
}

// Compact JSON forms (found by render::json_line):
// {"name":..,"kind":..}
void write_json(json::Writer& w, const RelationEntity& e);
// {"relation":..,"source":..,"target":..,"probability":..[,"either":true]};
// a probability that is not finite is written as null.
void write_json(json::Writer& w, const RelationEdge<RelationEntity>& edge);
void write_json(json::Writer& w, const RelationEdge<recognize::RecognizedName>& edge);
// {"id":..,"name":..,"kind":..}
void write_json(json::Writer& w, const StateEntity& e);
// {["evidence":..,]"entities":[..]}
void write_json(json::Writer& w, const RelationState& s);
// {"name":..,"source":..,"target":..,"reads":..,"either":..[,"single":true]}
void write_json(json::Writer& w, const RelationRule& rule);

}  // namespace velquorin::core::relation
