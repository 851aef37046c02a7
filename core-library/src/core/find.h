// Find: one question asked about a numbered list of items ("units"), answered
// with one choice among the units' identifiers, optionally also "none". It is
// a choose question whose request state is the list of units written as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/answer.h"
#include "core/error_shape.h"
#include "core/json.h"
#include "core/plan.h"
#include "core/question.h"
#include "core/records.h"
#include "core/text.h"

namespace velquorin::core::find {

// One item: "u" and its 1-based position in three digits ("u001"), and the
// item as text (a JSON item as its one-line JSON text).
struct Unit {
  std::string id;
  std::string evidence;
  friend bool operator==(const Unit&, const Unit&) = default;
};

// {"id":ID,"evidence":TEXT}, both strings.
void write_json(json::Writer& w, const Unit& u);

// Why a find could not be built, digested or read.
struct [[nodiscard]] FindError {
  enum class Kind : std::uint8_t {
    UnitCount,
    Labels,
    NoQuestion,
    NotWritable,
    Unmapped,
  };
  // 2 to 255 units, or 2 to 254 when "none" is offered (which words it).
  struct UnitCount {
    bool offers_none;
    friend bool operator==(const UnitCount&, const UnitCount&) = default;
  };
  // The unit identifiers were refused as choose options.
  struct Labels {
    question::LabelsError error;
    friend bool operator==(const Labels&, const Labels&) = default;
  };
  // The find's plan held no question.
  struct NoQuestion {
    friend bool operator==(const NoQuestion&, const NoQuestion&) = default;
  };
  // A unit, the unit list or the digest form could not be written as JSON:
  // an internal fault of the writer.
  struct NotWritable {
    friend bool operator==(const NotWritable&, const NotWritable&) = default;
  };
  // The answer is not a choice with one probability per option.
  struct Unmapped {
    friend bool operator==(const Unmapped&, const Unmapped&) = default;
  };
  using Value = std::variant<UnitCount, Labels, NoQuestion, NotWritable, Unmapped>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const FindError&, const FindError&) = default;
};
static_assert(error_shape::ModuleError<FindError>);
static_assert(error_shape::at_kind<FindError, FindError::UnitCount>(FindError::Kind::UnitCount));
static_assert(error_shape::at_kind<FindError, FindError::Labels>(FindError::Kind::Labels));
static_assert(error_shape::at_kind<FindError, FindError::NoQuestion>(FindError::Kind::NoQuestion));
static_assert(error_shape::at_kind<FindError, FindError::NotWritable>(FindError::Kind::NotWritable));
static_assert(error_shape::at_kind<FindError, FindError::Unmapped>(FindError::Kind::Unmapped));

// What a find answer selects.
struct Outcome {
  // The chosen unit's 0-based index; nothing when "none" was chosen.
  std::optional<std::size_t> unit;
  std::optional<double> confidence;
  // The first option with the highest probability.
  std::string pick;
  // Every option's probability, in option order ("none" last when offered).
  std::vector<double> probabilities;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A plain value; thread-compatible.
class Find {
 public:
  static constexpr std::size_t kMaxUnits = 255;

  // Builds the choose question over the unit identifiers (and "none") and the
  // plan that asks it about the unit list.
  [[nodiscard]] static std::expected<Find, FindError> make(
      text::QuestionText question, const std::vector<records::Record>& items, text::ModelName model,
      bool offer_none);

  // SHA-256 (lowercase hex) of {"verb":"find","text":T,"none":B}; the units
  // do not enter it. NotWritable when the text cannot be written.
  [[nodiscard]] std::expected<std::string, FindError> question_sha256() const;

  // Reads the decoded answer of the find question: only a choice whose
  // distribution has one entry per option. Among the options sharing the
  // highest probability, "none" wins; otherwise the lowest index does.
  // Unmapped for any other answer.
  [[nodiscard]] std::expected<Outcome, FindError> select(const answer::Answer& answer) const;

  const plan::Plan& plan() const noexcept { return plan_; }
  const text::QuestionText& question_text() const noexcept { return question_; }
  std::size_t unit_count() const noexcept { return units_; }
  bool offers_none() const noexcept { return none_; }

 private:
  Find(plan::Plan plan, text::QuestionText question, std::size_t units, bool none)
      : plan_(std::move(plan)), question_(std::move(question)), units_(units), none_(none) {}
  plan::Plan plan_;
  text::QuestionText question_;
  std::size_t units_;
  bool none_;
};

}  // namespace velquorin::core::find
