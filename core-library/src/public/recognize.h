// How a caller of the library recognises named entities: what a recognize
// call asks (Recognize, built in code with RecognizeBuilder, Kind and
// RelationRule, or read from a recognize question file), and what it gives
// back (Recognized, with its entities and, when rules were given, the
// relations between them). The call itself is Engine::recognize_with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/recognize.h"
#include "core/recognize_file.h"
#include "core/relation.h"
#include "public/error.h"
#include "public/question.h"

namespace velquorin::public_::recognize {

// A copy of `text` when it is not empty or white space and holds no control
// character (U+0000 to U+001F, U+007F to U+009F); otherwise the usage error
// "<label> is text with no control characters, not white space".
[[nodiscard]] std::expected<std::string, error::Error> nonblank(std::string_view text,
                                                                std::string_view label);

// One entity kind to look for, with an optional description for the model.
class Kind {
 public:
  // The name is checked by nonblank with the label "a kind".
  [[nodiscard]] static std::expected<Kind, error::Error> make(
      std::string_view name, std::optional<question::Description> description = std::nullopt);
  const std::string& name() const noexcept { return name_; }
  const std::optional<question::Description>& description() const noexcept { return description_; }

 private:
  Kind(std::string name, std::optional<question::Description> description)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string name_;
  std::optional<question::Description> description_;
};

// One relation rule between two kinds ("*" for any kind).
class RelationRule {
 public:
  // Each text checked by nonblank, labelled "a relation name", "a relation
  // source", "a relation target" (the first failure is returned); the rule
  // reads as its name with every "_" made a space, one way, not single.
  [[nodiscard]] static std::expected<RelationRule, error::Error> one_way(std::string_view name,
                                                                         std::string_view source,
                                                                         std::string_view target);
  // The same rule holding both ways.
  [[nodiscard]] static std::expected<RelationRule, error::Error> both_ways(std::string_view name,
                                                                           std::string_view source,
                                                                           std::string_view target);
  const core::relation::RelationRule& rule() const noexcept { return rule_; }

 private:
  explicit RelationRule(core::relation::RelationRule rule) : rule_(std::move(rule)) {}
  core::relation::RelationRule rule_;
};

// Appends `rule` unless a rule of the same name (byte for byte) is there:
// the usage error "each relation has its own name".
[[nodiscard]] std::expected<void, error::Error> add_rule(
    std::vector<core::relation::RelationRule>& rules, const RelationRule& rule);

// A checked recognize request: kinds, rules and cuts. A plain value.
class Recognize {
 public:
  // Reads a recognize question file's text; its refusal is a usage error
  // with its sentence. Evidence pointers other than the whole document are
  // refused: "a library recognize reads its evidence whole, so it takes no
  // `on`".
  [[nodiscard]] static std::expected<Recognize, error::Error> from_json(std::string_view text);
  const core::recognize_file::RecognizeSpec& spec() const noexcept { return spec_; }

 private:
  friend class RecognizeBuilder;
  explicit Recognize(core::recognize_file::RecognizeSpec spec) : spec_(std::move(spec)) {}
  core::recognize_file::RecognizeSpec spec_;
};

// A by-value builder: each setter consumes it and gives it back, or its
// refusal. Starts with no cuts (0.5 each), no kinds and no rules.
class RecognizeBuilder {
 public:
  // At most 20 kinds, distinct by name byte for byte: else the usage error
  // "recognize takes 0 to 20 distinct, nonblank kinds".
  [[nodiscard]] std::expected<RecognizeBuilder, error::Error> kind(Kind kind) &&;
  // The rule, unless one of its name is there ("each relation has its own
  // name").
  [[nodiscard]] std::expected<RecognizeBuilder, error::Error> relation(RelationRule rule) &&;
  // Single cuts, checked as question::cut checks them.
  [[nodiscard]] std::expected<RecognizeBuilder, error::Error> threshold(double cut) &&;
  [[nodiscard]] std::expected<RecognizeBuilder, error::Error> relation_threshold(double cut) &&;
  // The request, with no model, profile or evidence pointers; a
  // description that cannot be sent, or a refusal of the checks of a
  // recognize file, is a usage error.
  [[nodiscard]] std::expected<Recognize, error::Error> build() &&;

 private:
  std::optional<double> threshold_;
  std::optional<double> relation_threshold_;
  std::vector<Kind> kinds_;
  std::vector<core::relation::RelationRule> rules_;
};

// One found entity: offsets in code points from the start of the text, end
// exclusive; its length in code points; strength in 0 to 1.
struct RecognizedEntity {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
  std::string kind;
  double strength = 0.0;

  static RecognizedEntity of(const core::recognize::RecognizedName& name);
  friend bool operator==(const RecognizedEntity&, const RecognizedEntity&) = default;
};

// One found relation between two recognised entities.
struct Relation {
  std::string relation;
  RecognizedEntity source;
  RecognizedEntity target;
  double probability = 0.0;
  bool either = false;
  friend bool operator==(const Relation&, const Relation&) = default;
};

// A recognize call's value.
struct Recognized {
  // By start, then end.
  std::vector<RecognizedEntity> entities;
  // {"entities":[..],"relations":[..]} on one line, "relations" only when
  // the request has rules.
  std::string json;
  // Absent when the request has no rules; in question order.
  std::optional<std::vector<Relation>> relations;
};

}  // namespace velquorin::public_::recognize
