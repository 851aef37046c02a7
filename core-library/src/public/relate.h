// Relation extraction between entities the caller already has: what a relate
// call asks (Relate, read from a relate question file or its text, or built
// from rules with RelateBuilder), the entities it is given (Entity) and the
// relations it finds (Edge). The call itself is Engine::relate_with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/relate_file.h"
#include "core/relation.h"
#include "public/error.h"
#include "public/recognize.h"

namespace velquorin::public_::relate {

// A relate entity: a name and a kind, never blank, kept as given.
class Entity {
 public:
  // The usage error "a relation entity has a nonblank name and kind" when
  // either is empty or white space.
  [[nodiscard]] static std::expected<Entity, error::Error> make(std::string name, std::string kind);
  static Entity of(const core::relation::RelationEntity& entity);
  const std::string& name() const noexcept { return name_; }
  const std::string& kind() const noexcept { return kind_; }
  friend bool operator==(const Entity&, const Entity&) = default;

 private:
  Entity(std::string name, std::string kind) : name_(std::move(name)), kind_(std::move(kind)) {}
  std::string name_;
  std::string kind_;
};

// One found relation. For a rule that holds both ways (`either`), `source`
// is the entity that came first in the caller's list.
struct Edge {
  std::string relation;
  Entity source;
  Entity target;
  // The edge on one line: {"relation":..,"source":..,"target":..,
  // "probability":..[,"either":true]}.
  std::string json;
  double probability = 0.0;
  bool either = false;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// A checked relate request that reads each entity's name and kind
// from "/name" and "/kind". A plain value.
class Relate {
 public:
  // Reads a relate question file's text: its refusal is a usage error with
  // its sentence; other fields than /name and /kind are refused with "a
  // library relate reads each entity's name and kind, so `fields` keeps
  // /name and /kind".
  [[nodiscard]] static std::expected<Relate, error::Error> from_json(std::string_view text);
  // Reads the file (the loader's "the relate file is too large" and "the
  // relate file could not be read" pass unchanged), then from_json, whose
  // refusal becomes a local error with the same sentence.
  [[nodiscard]] static std::expected<Relate, error::Error> load(const std::string& path);
  const core::relate_file::RelateSpec& spec() const noexcept { return spec_; }

 private:
  friend class RelateBuilder;
  explicit Relate(core::relate_file::RelateSpec spec) : spec_(std::move(spec)) {}
  core::relate_file::RelateSpec spec_;
};

// A by-value builder: each setter consumes it and gives it back, or its
// refusal. Starts with no rules and no cut.
class RelateBuilder {
 public:
  // The rule, unless one of its name is there ("each relation has its own
  // name").
  [[nodiscard]] std::expected<RelateBuilder, error::Error> relation(
      recognize::RelationRule rule) &&;
  // A single cut, checked as question::cut checks it.
  [[nodiscard]] std::expected<RelateBuilder, error::Error> threshold(double cut) &&;
  // The request, read back through the relate file's checks (no
  // rules, say, is refused with its sentence).
  [[nodiscard]] std::expected<Relate, error::Error> build() &&;

 private:
  std::optional<double> threshold_;
  std::vector<core::relation::RelationRule> rules_;
};

}  // namespace velquorin::public_::relate
