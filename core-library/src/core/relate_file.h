// Relate question files: the JSON document that says what a relate call asks
// about entities the caller already has (the relation rules, where an entity
// record holds its name and kind, the cut, and optionally a model and a
// backend profile), read and checked into a RelateSpec; and the check of a
// call's whole entity set against it. Pure: files are read by the callers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend_profile.h"
#include "core/error_shape.h"
#include "core/pointer.h"
#include "core/relation.h"
#include "core/text.h"
#include "core/threshold.h"

namespace velquorin::core::relate_file {

// Why a relate question file was refused. Each kind is one fixed sentence,
// so the error holds only its kind.
struct [[nodiscard]] RelateConfigError {
  enum class Kind : std::uint8_t {
    Shape,
    RuleSet,
    BadRule,
    BadFields,
    BadThreshold,
    OtherCommand,
    SingleEither,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (relate_file::message of the kind).
  std::string message() const;
  friend bool operator==(const RelateConfigError&, const RelateConfigError&) = default;
};
static_assert(error_shape::ModuleError<RelateConfigError>);

std::string_view message(RelateConfigError::Kind kind) noexcept;

// Why a relate call's entity set was refused. Each kind is one fixed
// sentence, so the error holds only its kind.
struct [[nodiscard]] EntitySetError {
  enum class Kind : std::uint8_t {
    TooManyEntities,
    BlankEntity,
    DuplicateEntity,
    AbsentKind,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (relate_file::message of the kind).
  std::string message() const;
  friend bool operator==(const EntitySetError&, const EntitySetError&) = default;
};
static_assert(error_shape::ModuleError<EntitySetError>);

std::string_view message(EntitySetError::Kind kind) noexcept;

// The most entities one relate call takes.
inline constexpr std::size_t kMaxEntities = 255;

// Where an entity record holds the entity's name and its kind.
struct RelateFields {
  pointer::Pointer name;
  pointer::Pointer kind;
  friend bool operator==(const RelateFields&, const RelateFields&) = default;
};

// A checked relate question file. A plain value.
struct RelateSpec {
  // A single cut; 0.5 when not given.
  threshold::Threshold threshold;
  // "/name" and "/kind" when not given.
  RelateFields fields;
  // At least one, distinct names, in the order written.
  std::vector<relation::RelationRule> relations;
  std::optional<text::ModelName> model;
  std::optional<backend_profile::ProfileName> profile;
  // Whether the document named `relate.fields` (even as null), a top-level
  // `threshold`, a top-level `model` (even as null).
  bool fields_given = false;
  bool threshold_given = false;
  bool model_given = false;

  // Reads a whole document; the first refusal decides, in this order: JSON
  // and an object; another command's file (no `relate`, but a question file
  // or a recognize file reads it); the closed shapes; `version` 1; the
  // fields; the rules; `threshold`; `model`; `profile`.
  [[nodiscard]] static std::expected<RelateSpec, RelateConfigError> parse(std::string_view text);

  // The caller's entities (name, kind) as relation entities, in input order.
  // Refuses, in this order: more than 255; per entity, a blank name or kind,
  // then a (name, kind) repeated byte for byte; then (for a non-empty list)
  // a rule side other than "*" that no entity's kind equals.
  [[nodiscard]] std::expected<std::vector<relation::RelationEntity>, EntitySetError> admit(
      const std::vector<std::pair<std::string, std::string>>& entities) const;

  friend bool operator==(const RelateSpec&, const RelateSpec&) = default;
};

}  // namespace velquorin::core::relate_file
