// Recognize question files: the JSON document that says what a recognize
// call asks (entity kinds with descriptions, relation rules between kinds,
// the entity and relation cuts, and optionally a model, a backend profile
// and evidence pointers), read and checked into a RecognizeSpec, and the
// same record built from parts given in code. Pure: files are read by the
// callers. The relation-rule and cut readers are shared with relate files.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_profile.h"
#include "core/error_shape.h"
#include "core/json.h"
#include "core/pointer.h"
#include "core/question.h"
#include "core/relation.h"
#include "core/text.h"
#include "core/threshold.h"

namespace velquorin::core::recognize_file {

// Why a recognize question file (or its parts given in code) was refused.
// Each kind is one fixed sentence, so the error holds only its kind.
struct [[nodiscard]] RecognizeConfigError {
  enum class Kind : std::uint8_t {
    Shape,
    Kinds,
    ReservedKind,
    BadRule,
    RuleSide,
    BadThreshold,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (recognize_file::message of the kind).
  std::string message() const;
  friend bool operator==(const RecognizeConfigError&, const RecognizeConfigError&) = default;
};
static_assert(error_shape::ModuleError<RecognizeConfigError>);

std::string_view message(RecognizeConfigError::Kind kind) noexcept;

// A checked recognize question file. A plain value; copies are deep.
struct RecognizeSpec {
  // Single cuts; 0.5 when not given.
  threshold::Threshold threshold;
  threshold::Threshold relation_threshold;
  // 0 to 20 distinct names, in the order written. A kind read from a file
  // always has a description (the JSON value written, which may be null).
  std::vector<question::Label> kinds;
  std::vector<relation::RelationRule> relations;
  std::optional<text::ModelName> model;
  std::optional<backend_profile::ProfileName> profile;
  // Where a JSON record holds the evidence; possibly empty.
  std::vector<pointer::Pointer> on;

  // Reads a whole document; the first refusal found decides, in this order:
  // JSON, a non-empty object, member names, `version` (the integer 1),
  // `recognize` (an object of `kinds` and `relations` only), the kinds, the
  // rules and their sides, `threshold`, `relation_threshold`, `model`,
  // `profile`, `on`.
  [[nodiscard]] static std::expected<RecognizeSpec, RecognizeConfigError> parse(
      std::string_view text);
  // The record from kinds and rules made in code and each cut's text (none:
  // "0.5"), with the same kind and rule checks; no model, profile or `on`.
  [[nodiscard]] static std::expected<RecognizeSpec, RecognizeConfigError> from_parts(
      std::vector<question::Label> kinds, std::vector<relation::RelationRule> rules,
      std::optional<std::string_view> threshold,
      std::optional<std::string_view> relation_threshold);

  friend bool operator==(const RecognizeSpec&, const RecognizeSpec&) = default;
};

// The readers shared with relate files.

// The rules of a `relations` value: none when absent; BadRule when it is
// not an array; else each element by parse_relation, the first refusal
// returned as it is.
[[nodiscard]] std::expected<std::vector<relation::RelationRule>, RecognizeConfigError>
parse_relations(const json::Json* value);
// One relation object: only `name` (required), `source`, `target` (default
// "*"; "any" in any ASCII case is "*"), `reads` (default the name with "_"
// made spaces), `either`, `single` (default false). A non-text `name`,
// `source`, `target` or `reads` is Shape; every other fault BadRule.
[[nodiscard]] std::expected<relation::RelationRule, RecognizeConfigError> parse_relation(
    const json::Json& value);
// A cut: 0.5 when absent; a finite number in (0, 1]; a text in threshold
// notation that gives a single cut. Anything else is BadThreshold.
[[nodiscard]] std::expected<threshold::Threshold, RecognizeConfigError> parse_json_cut(
    const json::Json* value);
// Member `name` of `object`: BadRule when absent, Shape when not a text,
// BadRule when blank or holding a control character; else the text.
[[nodiscard]] std::expected<std::string, RecognizeConfigError> required_text(
    const json::Json& object, std::string_view name);
// Member `name` of `object`: nothing when absent, Shape when not a text.
[[nodiscard]] std::expected<std::optional<std::string>, RecognizeConfigError> optional_text(
    const json::Json& object, std::string_view name);
// True when every member name of `object` (an object) is one of `allowed`.
bool only_members(const json::Json& object, std::initializer_list<std::string_view> allowed);
// "*" for a text of exactly "any" in any ASCII case; else the text.
std::string rule_side(std::string_view text);

}  // namespace velquorin::core::recognize_file
