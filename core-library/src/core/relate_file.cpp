// Reading relate question files and admitting entity sets.
#include "core/relate_file.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/question_file.h"
#include "core/recognize_file.h"

namespace velquorin::core::relate_file {

using json::Json;
using recognize_file::only_members;
using relation::RelationRule;

// Each kind maps to one fixed sentence. std::unreachable is reached only when the kind holds a
// value that no case names.
std::string_view message(RelateConfigError::Kind kind) noexcept {
  switch (kind) {
    case RelateConfigError::Kind::Shape:
      return "a relate question file is one closed version-one object";
    case RelateConfigError::Kind::RuleSet:
      return "relate takes one or more distinct relation rules";
    case RelateConfigError::Kind::BadRule:
      return "a relate relation is NAME=SOURCE_KIND:TARGET_KIND, or a bare NAME";
    case RelateConfigError::Kind::BadFields:
      return "relate fields are RFC 6901 pointers named `name` and `kind`";
    case RelateConfigError::Kind::BadThreshold:
      return "the relate threshold is one cut above zero and at most one";
    case RelateConfigError::Kind::OtherCommand:
      return "the question file holds another command's question";
    case RelateConfigError::Kind::SingleEither:
      return "a single-answer relation is directed, so `single` and `either` do not mix";
  }
  std::unreachable();
}

std::string RelateConfigError::message() const { return std::string(relate_file::message(value)); }

// The 255 in the first sentence matches kMaxEntities.
std::string_view message(EntitySetError::Kind kind) noexcept {
  switch (kind) {
    case EntitySetError::Kind::TooManyEntities:
      return "relate takes at most 255 entities";
    case EntitySetError::Kind::BlankEntity:
      return "an entity name and kind are nonempty strings";
    case EntitySetError::Kind::DuplicateEntity:
      return "the complete entity set contains no duplicate name-and-kind identity";
    case EntitySetError::Kind::AbsentKind:
      return "a concrete relation kind is absent from the complete entity set";
  }
  std::unreachable();
}

std::string EntitySetError::message() const { return std::string(relate_file::message(value)); }

namespace {

using Error = RelateConfigError;

// A null pointer means the member is absent, so `model` and `profile` may be absent, null or a
// string.
bool text_or_null(const Json* v) { return v == nullptr || v->is_string() || v->is_null(); }

// The closed shapes of the document, without reading any value's meaning.
bool closed_shape(const Json& doc) {
  // Any top-level member outside these five fails the shape.
  if (!only_members(doc, {"version", "relate", "threshold", "model", "profile"})) return false;
  const Json* version = doc.member("version");
  // Any unsigned number up to 255 passes here. parse then refuses everything but 1, so version 2
  // is refused as Shape there rather than here.
  if (version == nullptr || !version->is_number() ||
      version->as_number().kind() != json::Number::Kind::Unsigned ||
      version->as_number().as_unsigned() > 255) {
    return false;
  }
  const Json* relate = doc.member("relate");
  if (relate == nullptr || !relate->is_object()) return false;
  if (!text_or_null(doc.member("model")) || !text_or_null(doc.member("profile"))) return false;
  if (!only_members(*relate, {"fields", "relations"})) return false;
  // `relations` must be present, but its content is left to recognize_file::parse_relations.
  if (relate->member("relations") == nullptr) return false;
  const Json* fields = relate->member("fields");
  // Absent or null fields mean the defaults. Otherwise both `name` and `kind` must be strings, and
  // their pointer syntax is checked later in parse as BadFields.
  if (fields != nullptr && !fields->is_null()) {
    if (!fields->is_object() || !only_members(*fields, {"name", "kind"})) return false;
    const Json* name = fields->member("name");
    const Json* kind = fields->member("kind");
    if (name == nullptr || !name->is_string() || kind == nullptr || !kind->is_string()) {
      return false;
    }
  }
  return true;
}

// A Shape refusal from the recognize reader stays Shape, and every other kind becomes BadRule.
[[nodiscard]] Error relate_error(const recognize_file::RecognizeConfigError& e) {
  return Error{e.kind() == recognize_file::RecognizeConfigError::Kind::Shape
                   ? Error::Kind::Shape
                   : Error::Kind::BadRule};
}

// Rules are walked in order and the first refusal wins. For rule i the order is: blank or
// unprintable `reads`, then single with either, then the same name later on. For [a, b, a] the
// refusal is RuleSet, found at i=0 and j=2.
[[nodiscard]] std::expected<void, Error> validate_relations(
    const std::vector<RelationRule>& rules) {
  if (rules.empty()) return std::unexpected(Error{Error::Kind::RuleSet});
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RelationRule& rule = rules[i];
    if (text::is_blank(rule.reads) || !text::is_printable_line(rule.reads)) {
      return std::unexpected(Error{Error::Kind::BadRule});
    }
    if (rule.single && rule.either) return std::unexpected(Error{Error::Kind::SingleEither});
    for (std::size_t j = i + 1; j < rules.size(); ++j) {
      if (rules[j].name == rule.name) return std::unexpected(Error{Error::Kind::RuleSet});
    }
  }
  return {};
}

// value() throws if the text is not a pointer, so this is called only with the fixed literals
// below.
pointer::Pointer fixed_pointer(const char* text) { return pointer::Pointer::make(text).value(); }

}  // namespace

std::expected<RelateSpec, Error> RelateSpec::parse(std::string_view text) {
  auto parsed = Json::parse(text);
  // Valid JSON that is not an object, such as an array, is a Shape refusal.
  if (!parsed || !parsed->is_object()) return std::unexpected(Error{Error::Kind::Shape});
  const Json& doc = *parsed;
  // OtherCommand needs both conditions: no `relate` member, and another reader accepting the whole
  // text. A file with `relate` but a wrong shape is refused as Shape.
  if (doc.member("relate") == nullptr &&
      (question_file::QuestionFile::parse_top(text) ||
       recognize_file::RecognizeSpec::parse(text))) {
    return std::unexpected(Error{Error::Kind::OtherCommand});
  }
  if (!closed_shape(doc)) return std::unexpected(Error{Error::Kind::Shape});
  // closed_shape has already required an unsigned number here, so as_unsigned reads it directly.
  if (doc.member("version")->as_number().as_unsigned() != 1) {
    return std::unexpected(Error{Error::Kind::Shape});
  }
  const Json& relate = *doc.member("relate");

  RelateFields fields{fixed_pointer("/name"), fixed_pointer("/kind")};
  const Json* given_fields = relate.member("fields");
  if (given_fields != nullptr && !given_fields->is_null()) {
    // closed_shape ensured that both members exist and are strings whenever fields is non-null, so
    // member() is dereferenced unchecked.
    auto name = pointer::Pointer::make(given_fields->member("name")->as_string());
    if (!name) return std::unexpected(Error{Error::Kind::BadFields});
    auto kind = pointer::Pointer::make(given_fields->member("kind")->as_string());
    if (!kind) return std::unexpected(Error{Error::Kind::BadFields});
    fields = RelateFields{std::move(*name), std::move(*kind)};
  }

  auto rules = recognize_file::parse_relations(relate.member("relations"));
  if (!rules) return std::unexpected(relate_error(rules.error()));
  if (auto ok = validate_relations(*rules); !ok) return std::unexpected(ok.error());

  // parse_json_cut receives a null pointer when `threshold` is absent.
  auto cut = recognize_file::parse_json_cut(doc.member("threshold"));
  if (!cut) return std::unexpected(Error{Error::Kind::BadThreshold});

  std::optional<text::ModelName> model;
  // A null model leaves `model` empty, yet model_given below is still true because only presence
  // is tested.
  if (const Json* m = doc.member("model"); m != nullptr && m->is_string()) {
    auto name = text::ModelName::make(m->as_string());
    if (!name) return std::unexpected(Error{Error::Kind::Shape});
    model = std::move(*name);
  }
  std::optional<backend_profile::ProfileName> profile;
  if (const Json* p = doc.member("profile"); p != nullptr && p->is_string()) {
    auto name = backend_profile::ProfileName::make(p->as_string());
    if (!name) return std::unexpected(Error{Error::Kind::Shape});
    profile = std::move(*name);
  }

  // fields_given and model_given are true even when the member is null, since they compare
  // member() to nullptr.
  return RelateSpec{
      .threshold = *cut,
      .fields = std::move(fields),
      .relations = std::move(*rules),
      .model = std::move(model),
      .profile = std::move(profile),
      .fields_given = given_fields != nullptr,
      .threshold_given = doc.member("threshold") != nullptr,
      .model_given = doc.member("model") != nullptr,
  };
}

std::expected<std::vector<relation::RelationEntity>, EntitySetError> RelateSpec::admit(
    const std::vector<std::pair<std::string, std::string>>& entities) const {
  // The count is refused before any entity is examined, so 256 entities fail even if one is blank.
  if (entities.size() > kMaxEntities) {
    return std::unexpected(EntitySetError{EntitySetError::Kind::TooManyEntities});
  }
  std::vector<relation::RelationEntity> admitted;
  admitted.reserve(entities.size());
  // The set holds views into `entities`, which outlives it. Names and kinds are compared byte for
  // byte, so ("Ann","person") twice is refused, while ("Ann","Person") alongside it is accepted.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& [name, kind] : entities) {
    auto entity = relation::RelationEntity::make(name, kind);
    // The blank check comes before the duplicate check for each entity, so a blank entry is
    // reported before any later repeat.
    if (!entity) return std::unexpected(EntitySetError{EntitySetError::Kind::BlankEntity});
    if (!seen.emplace(name, kind).second) {
      return std::unexpected(EntitySetError{EntitySetError::Kind::DuplicateEntity});
    }
    admitted.push_back(std::move(*entity));
  }
  // An empty list skips the kind check, so it is admitted even when rules name concrete kinds.
  if (!entities.empty()) {
    // relation::kAnySide matches with no entity at all. Any other side needs some entity whose
    // kind equals it: a rule person:org with only person entities is refused as AbsentKind.
    const auto present = [&](const std::string& side) {
      return side == relation::kAnySide ||
             std::any_of(entities.begin(), entities.end(),
                         [&](const auto& e) { return e.second == side; });
    };
    for (const RelationRule& rule : relations) {
      if (!present(rule.source) || !present(rule.target)) {
        return std::unexpected(EntitySetError{EntitySetError::Kind::AbsentKind});
      }
    }
  }
  return admitted;
}

}  // namespace velquorin::core::relate_file
