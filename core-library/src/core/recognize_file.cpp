// Reading and checking recognize question files.
#include "core/recognize_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace velquorin::core::recognize_file {

using json::Json;
using relation::RelationRule;

// Gives one fixed text per error kind. The switch covers every enumerator, so std::unreachable is
// only hit by a value outside the enum.
std::string_view message(RecognizeConfigError::Kind kind) noexcept {
  switch (kind) {
    case RecognizeConfigError::Kind::Shape:
      return "a recognize question file is one closed version-one object";
    case RecognizeConfigError::Kind::Kinds:
      return "recognize takes 0 to 20 distinct, nonblank kinds";
    case RecognizeConfigError::Kind::ReservedKind:
      return "recognize reserves the kind names none of these, ENTITY and ANY in any ASCII case";
    case RecognizeConfigError::Kind::BadRule:
      return "a recognize relation has a distinct name, source, target, optional reads, and "
             "optional either";
    case RecognizeConfigError::Kind::RuleSide:
      return "a relation source and target name a kind or explicit `*`";
    case RecognizeConfigError::Kind::BadThreshold:
      return "recognize thresholds are single cuts above zero and at most one";
  }
  std::unreachable();
}

// Copies the fixed text into an owned string.
std::string RecognizeConfigError::message() const {
  return std::string(recognize_file::message(value));
}

namespace {

using Error = RecognizeConfigError;

// Folds only ASCII A-Z in `text`, so `lower` must already be lowercase. Sizes must match, so no
// trimming happens: "Any" matches "any", while " ANY" does not.
bool ascii_folded_equals(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The number must be parsed as the Unsigned kind and equal 1. A missing member or any other type
// fails.
bool is_version_one(const Json* v) {
  return v != nullptr && v->is_number() && v->as_number().kind() == json::Number::Kind::Unsigned &&
         v->as_number().as_unsigned() == 1;
}

// A missing member means no kinds. Each object member becomes a label in the object's iteration
// order. Booleans and numbers are refused, and every other JSON value is passed to
// Description::of_json.
[[nodiscard]] std::expected<std::vector<question::Label>, Error> parse_kinds(const Json* value) {
  std::vector<question::Label> kinds;
  if (value == nullptr) return kinds;
  if (!value->is_object()) return std::unexpected(Error{Error::Kind::Kinds});
  for (const auto& [name, description] : value->as_object()) {
    if (description.is_bool() || description.is_number()) {
      return std::unexpected(Error{Error::Kind::Kinds});
    }
    kinds.push_back({name, text::Description::of_json(description)});
  }
  return kinds;
}

// Zero kinds pass without checks. Otherwise Labels::checked enforces 1 to 20 valid options, and
// its own error is replaced by Kinds. Reserved names are tested only after that passes.
[[nodiscard]] std::expected<void, Error> validate_kinds(const std::vector<question::Label>& kinds) {
  if (kinds.empty()) return {};
  if (!question::Labels::checked(kinds, 1, 20,
                                 question::LabelsError{question::LabelsError::Kind::ChooseCount},
                                 question::LabelKind::Option)) {
    return std::unexpected(Error{Error::Kind::Kinds});
  }
  for (const auto& kind : kinds) {
    // Compared as written: " ANY" is not reserved.
    if (ascii_folded_equals(kind.name, "any") || ascii_folded_equals(kind.name, "entity") ||
        ascii_folded_equals(kind.name, "none of these")) {
      return std::unexpected(Error{Error::Kind::ReservedKind});
    }
  }
  return {};
}

// For each rule: `single` must be unset, name and reads must not be blank, the name must differ
// from every later rule's name, and both sides must be kAnySide or exactly match a kind name. The
// match is case-sensitive. With no kinds, only kAnySide passes.
[[nodiscard]] std::expected<void, Error> validate_relations(
    const std::vector<RelationRule>& rules, const std::vector<question::Label>& kinds) {
  const auto names_kind = [&](const std::string& side) {
    return side == relation::kAnySide ||
           std::any_of(kinds.begin(), kinds.end(),
                       [&](const question::Label& k) { return k.name == side; });
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RelationRule& rule = rules[i];
    if (rule.single) return std::unexpected(Error{Error::Kind::BadRule});
    if (text::is_blank(rule.name) || text::is_blank(rule.reads)) {
      return std::unexpected(Error{Error::Kind::BadRule});
    }
    for (std::size_t j = i + 1; j < rules.size(); ++j) {
      if (rules[j].name == rule.name) return std::unexpected(Error{Error::Kind::BadRule});
    }
    if (!names_kind(rule.source) || !names_kind(rule.target)) {
      return std::unexpected(Error{Error::Kind::RuleSide});
    }
  }
  return {};
}

// A missing member gives no pointers. The value is either one string or an array of strings, and
// each string must make a valid Pointer. Any other type or failed pointer gives Shape. An empty
// array gives an empty list.
[[nodiscard]] std::expected<std::vector<pointer::Pointer>, Error> parse_on(const Json* value) {
  std::vector<pointer::Pointer> out;
  if (value == nullptr) return out;
  const auto add = [&](const Json& v) {
    if (!v.is_string()) return false;
    auto p = pointer::Pointer::make(v.as_string());
    if (!p) return false;
    out.push_back(std::move(*p));
    return true;
  };
  if (value->is_string()) {
    if (!add(*value)) return std::unexpected(Error{Error::Kind::Shape});
    return out;
  }
  if (!value->is_array()) return std::unexpected(Error{Error::Kind::Shape});
  for (const Json& v : value->as_array()) {
    if (!add(v)) return std::unexpected(Error{Error::Kind::Shape});
  }
  return out;
}

// The text must parse as a threshold and also be a single cut.
[[nodiscard]] std::expected<threshold::Threshold, Error> cut_of_text(std::string_view text) {
  auto t = threshold::Threshold::from_str(text);
  if (!t || !t->is_cut()) return std::unexpected(Error{Error::Kind::BadThreshold});
  return *t;
}

// A missing flag reads as false. A present flag that is not a boolean is a BadRule.
[[nodiscard]] std::expected<bool, Error> flag(const Json& object, std::string_view name) {
  const Json* v = object.member(name);
  if (v == nullptr) return false;
  if (!v->is_bool()) return std::unexpected(Error{Error::Kind::BadRule});
  return v->as_bool();
}

// A missing side means kAnySide. A present side must pass required_text, and rule_side then maps
// "any" in any ASCII case to kAnySide.
[[nodiscard]] std::expected<std::string, Error> side(const Json& object, std::string_view name) {
  if (object.member(name) == nullptr) return std::string(relation::kAnySide);
  auto text = required_text(object, name);
  if (!text) return std::unexpected(text.error());
  return rule_side(*text);
}

}  // namespace

// Requires nothing to be present; it only refuses unknown member names. The caller must pass an
// object.
bool only_members(const Json& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.as_object().begin(), object.as_object().end(), [&](const auto& m) {
    return std::find(allowed.begin(), allowed.end(), m.first) != allowed.end();
  });
}

std::string rule_side(std::string_view text) {
  if (ascii_folded_equals(text, "any")) return std::string(relation::kAnySide);
  return std::string(text);
}

// An absent member is a BadRule and a non-string is a Shape. A string that is blank or is not a
// printable line is a BadRule.
std::expected<std::string, Error> required_text(const Json& object, std::string_view name) {
  const Json* v = object.member(name);
  if (v == nullptr) return std::unexpected(Error{Error::Kind::BadRule});
  if (!v->is_string()) return std::unexpected(Error{Error::Kind::Shape});
  if (text::is_blank(v->as_string()) || !text::is_printable_line(v->as_string())) {
    return std::unexpected(Error{Error::Kind::BadRule});
  }
  return v->as_string();
}

// Unlike required_text, this does no blank or printability check. A blank "reads" is caught later
// by validate_relations.
std::expected<std::optional<std::string>, Error> optional_text(const Json& object,
                                                               std::string_view name) {
  const Json* v = object.member(name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(Error{Error::Kind::Shape});
  return std::optional<std::string>(v->as_string());
}

// Unknown members are refused first. Members are then read in a fixed order, and the first failure
// is the one returned.
std::expected<RelationRule, Error> parse_relation(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error{Error::Kind::BadRule});
  if (!only_members(value, {"name", "source", "target", "reads", "either", "single"})) {
    return std::unexpected(Error{Error::Kind::BadRule});
  }
  RelationRule rule;
  auto name = required_text(value, "name");
  if (!name) return std::unexpected(name.error());
  rule.name = std::move(*name);
  auto source = side(value, "source");
  if (!source) return std::unexpected(source.error());
  rule.source = std::move(*source);
  auto target = side(value, "target");
  if (!target) return std::unexpected(target.error());
  rule.target = std::move(*target);
  auto reads = optional_text(value, "reads");
  if (!reads) return std::unexpected(reads.error());
  if (*reads) {
    rule.reads = std::move(**reads);
  } else {
    // The default reads text is the name with each underscore turned into a space, so "works_for"
    // reads "works for".
    rule.reads = rule.name;
    std::replace(rule.reads.begin(), rule.reads.end(), '_', ' ');
  }
  auto either = flag(value, "either");
  if (!either) return std::unexpected(either.error());
  rule.either = *either;
  auto single = flag(value, "single");
  if (!single) return std::unexpected(single.error());
  rule.single = *single;
  return rule;
}

// A missing member gives no rules. A non-array value, or any bad element, fails the whole list.
std::expected<std::vector<RelationRule>, Error> parse_relations(const Json* value) {
  std::vector<RelationRule> rules;
  if (value == nullptr) return rules;
  if (!value->is_array()) return std::unexpected(Error{Error::Kind::BadRule});
  for (const Json& element : value->as_array()) {
    auto rule = parse_relation(element);
    if (!rule) return std::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// A missing member gives the default cut. A number must be finite and lie in (0, 1]; the negated
// comparisons also refuse NaN. Threshold::cut may still refuse the value. A string goes through
// the text parser, and any other type is a BadThreshold.
std::expected<threshold::Threshold, Error> parse_json_cut(const Json* value) {
  if (value == nullptr) return threshold::Threshold::cut(threshold::kDefaultCut).value();
  if (value->is_number()) {
    const double c = value->as_number().to_double();
    if (!std::isfinite(c) || !(c > 0.0) || !(c <= 1.0)) {
      return std::unexpected(Error{Error::Kind::BadThreshold});
    }
    auto t = threshold::Threshold::cut(c);
    if (!t) return std::unexpected(Error{Error::Kind::BadThreshold});
    return *t;
  }
  if (value->is_string()) return cut_of_text(value->as_string());
  return std::unexpected(Error{Error::Kind::BadThreshold});
}

// Checks run in a fixed order: document shape, kinds, relations, both thresholds, model, profile,
// on. The first failure decides the error. A document that fails to parse, is not an object or is
// empty is a Shape error, and "recognize" must be present.
std::expected<RecognizeSpec, Error> RecognizeSpec::parse(std::string_view text) {
  auto parsed = Json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->as_object().empty()) {
    return std::unexpected(Error{Error::Kind::Shape});
  }
  const Json& doc = *parsed;
  if (!only_members(doc, {"version", "recognize", "threshold", "relation_threshold", "model",
                          "profile", "on"})) {
    return std::unexpected(Error{Error::Kind::Shape});
  }
  if (!is_version_one(doc.member("version"))) return std::unexpected(Error{Error::Kind::Shape});
  const Json* recognize = doc.member("recognize");
  if (recognize == nullptr || !recognize->is_object() ||
      !only_members(*recognize, {"kinds", "relations"})) {
    return std::unexpected(Error{Error::Kind::Shape});
  }
  auto kinds = parse_kinds(recognize->member("kinds"));
  if (!kinds) return std::unexpected(kinds.error());
  if (auto ok = validate_kinds(*kinds); !ok) return std::unexpected(ok.error());
  auto rules = parse_relations(recognize->member("relations"));
  if (!rules) return std::unexpected(rules.error());
  if (auto ok = validate_relations(*rules, *kinds); !ok) return std::unexpected(ok.error());
  auto cut = parse_json_cut(doc.member("threshold"));
  if (!cut) return std::unexpected(cut.error());
  auto relation_cut = parse_json_cut(doc.member("relation_threshold"));
  if (!relation_cut) return std::unexpected(relation_cut.error());

  // A model string that ModelName refuses is reported as Shape, not as a separate kind.
  std::optional<text::ModelName> model;
  auto model_text = optional_text(doc, "model");
  if (!model_text) return std::unexpected(model_text.error());
  if (*model_text) {
    auto m = text::ModelName::make(**model_text);
    if (!m) return std::unexpected(Error{Error::Kind::Shape});
    model = std::move(*m);
  }
  std::optional<backend_profile::ProfileName> profile;
  auto profile_text = optional_text(doc, "profile");
  if (!profile_text) return std::unexpected(profile_text.error());
  if (*profile_text) {
    auto p = backend_profile::ProfileName::make(**profile_text);
    if (!p) return std::unexpected(Error{Error::Kind::Shape});
    profile = std::move(*p);
  }
  auto on = parse_on(doc.member("on"));
  if (!on) return std::unexpected(on.error());

  return RecognizeSpec{
      .threshold = *cut,
      .relation_threshold = *relation_cut,
      .kinds = std::move(*kinds),
      .relations = std::move(*rules),
      .model = std::move(model),
      .profile = std::move(profile),
      .on = std::move(*on),
  };
}

// Applies the same kind and relation checks as parse. Each threshold is taken from text and
// defaults to "0.5" when absent. Model, profile and `on` are always left empty.
std::expected<RecognizeSpec, Error> RecognizeSpec::from_parts(
    std::vector<question::Label> kinds, std::vector<RelationRule> rules,
    std::optional<std::string_view> threshold, std::optional<std::string_view> relation_threshold) {
  if (auto ok = validate_kinds(kinds); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_relations(rules, kinds); !ok) return std::unexpected(ok.error());
  auto cut = cut_of_text(threshold.value_or("0.5"));
  if (!cut) return std::unexpected(cut.error());
  auto relation_cut = cut_of_text(relation_threshold.value_or("0.5"));
  if (!relation_cut) return std::unexpected(relation_cut.error());
  return RecognizeSpec{
      .threshold = *cut,
      .relation_threshold = *relation_cut,
      .kinds = std::move(kinds),
      .relations = std::move(rules),
      .model = std::nullopt,
      .profile = std::nullopt,
      .on = {},
  };
}

}  // namespace velquorin::core::recognize_file
