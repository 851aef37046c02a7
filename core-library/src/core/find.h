// Find: one question asked about a numbered list of items ("units"), answered
// with one choice among the units' identifiers, optionally also "none". It is
// a choose question whose request state is the list of units written as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/answer.h"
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

enum class FindErrorKind : std::uint8_t {
  // 2 to 255 units, or 2 to 254 when "none" is offered.
  UnitCount,
  Labels,
  // A unit or the unit list could not be written as JSON.
  NotWritable,
};

struct FindError {
  FindErrorKind kind;
  // UnitCount: whether "none" was offered (it words the sentence).
  bool offers_none = false;
  question::LabelsError labels = question::LabelsError::ChooseCount;

  std::string message() const;
  friend bool operator==(const FindError&, const FindError&) = default;
};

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
  static std::expected<Find, FindError> make(text::QuestionText question,
                                             const std::vector<records::Record>& items,
                                             text::ModelName model, bool offer_none);

  // SHA-256 (lowercase hex) of {"verb":"find","text":T,"none":B}; the units
  // do not enter it. Nothing when the text cannot be written.
  std::optional<std::string> question_sha256() const;

  // Reads the decoded answer of the find question: only a choice whose
  // distribution has one entry per option. Among the options sharing the
  // highest probability, "none" wins; otherwise the lowest index does.
  // Nothing for any other answer.
  std::optional<Outcome> select(const answer::Answer& answer) const;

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
