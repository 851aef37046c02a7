/*
 * Turns a list of records into one choose question whose options are the records' unit ids, plus
 * "none" when asked, and maps an answer back to a record position. Find::make checks the count,
 * renders each record as evidence, writes all units as one JSON array that becomes the plan's
 * evidence, and builds a one-question plan. select later reads the answer's distribution in that
 * same option order, using the unit count and none flag stored by make.
 */
#include "core/find.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/digest.h"
#include "core/render.h"

namespace velquorin::core::find {
namespace {

// Pads to at least three digits after "u": position 7 gives "u007", 42 gives "u042", and 1000
// gives "u1000".
std::string unit_id(std::size_t position) {
  const std::string digits = std::to_string(position);
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap in
  // the prepending insert of "u" + std::string(...).
  std::string id = "u";
  id.append(digits.size() < 3 ? 3 - digits.size() : 0, '0');
  id += digits;
  return id;
}

// Only the question text and the none flag go into the find digest, never the units or the model.
struct DigestForm {
  const text::QuestionText& text;
  bool none;
};

void write_json(json::Writer& w, const DigestForm& f) {
  w.begin_object();
  w.key("verb");
  w.string("find");
  w.key("text");
  w.value(f.text.value());
  w.key("none");
  w.boolean(f.none);
  w.end_object();
}

struct UnitList {
  const std::vector<Unit>& units;
};

void write_json(json::Writer& w, const UnitList& l) {
  w.begin_array();
  for (const Unit& u : l.units) write_json(w, u);
  w.end_array();
}

}  // namespace

// Writes {"id":...,"evidence":...}.
void write_json(json::Writer& w, const Unit& u) {
  w.begin_object();
  w.key("id");
  w.string(u.id);
  w.key("evidence");
  w.string(u.evidence);
  w.end_object();
}

std::string FindError::message() const {
  switch (kind()) {
    case Kind::UnitCount:
      // When "none" is offered it takes one option slot, so one fewer unit is allowed.
      return std::get<UnitCount>(value).offers_none
                 ? "a find question offering none takes 2 to 254 units"
                 : "find takes 2 to 255 units";
    case Kind::Labels:
      return std::get<Labels>(value).error.message();
    case Kind::NoQuestion:
      return "find planned no question";
    case Kind::NotWritable:
      return "the document could not be written as JSON";
    case Kind::Unmapped:
      return "a find choice could not be mapped";
  }
  // Every kind returns above, so this line is reached only if kind() yields a value outside the
  // enum.
  std::unreachable();
}

std::expected<Find, FindError> Find::make(text::QuestionText question,
                                          const std::vector<records::Record>& items,
                                          text::ModelName model, bool offer_none) {
  // "none" takes one option, so the units plus "none" stay within kMaxUnits.
  const std::size_t max = offer_none ? kMaxUnits - 1 : kMaxUnits;
  if (items.size() < 2 || items.size() > max) {
    return std::unexpected(FindError{FindError::UnitCount{offer_none}});
  }
  std::vector<Unit> units;
  units.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string evidence;
    // Text records are used as they are, and JSON records as their compact one-line rendering.
    if (items[i].is_text()) {
      evidence = items[i].text();
    } else {
      auto line = render::json_line(items[i].json());
      if (!line) return std::unexpected(FindError{FindError::NotWritable{}});
      evidence = std::move(*line);
    }
    // Ids count from 1, so item i gets the id of position i + 1.
    units.push_back(Unit{unit_id(i + 1), std::move(evidence)});
  }
  auto list = render::json_line(UnitList{units});
  if (!list) return std::unexpected(FindError{FindError::NotWritable{}});

  std::vector<question::Label> options;
  options.reserve(units.size() + 1);
  // The ids are moved out only after the unit list has been rendered, so the evidence already
  // holds them.
  for (Unit& u : units) options.push_back(question::Label{std::move(u.id), std::nullopt});
  // "none" comes last, so its index in the answer equals the unit count, which select relies on.
  if (offer_none) options.push_back(question::Label{"none", std::nullopt});
  auto labels = question::Labels::options(std::move(options));
  if (!labels) {
    return std::unexpected(FindError{FindError::Labels{labels.error()}});
  }

  std::vector<question::Question> questions;
  questions.emplace_back(question::Choose{question, std::move(*labels)});
  auto evidence = text::Evidence::make(*list);
  if (!evidence) return std::unexpected(FindError{FindError::NotWritable{}});
  auto plan = plan::Plan::make(std::move(*evidence), std::move(model), false, std::move(questions));
  // Any failure to make the plan is reported as NoQuestion.
  if (!plan) return std::unexpected(FindError{FindError::NoQuestion{}});
  return Find(std::move(*plan), std::move(question), items.size(), offer_none);
}

std::expected<std::string, FindError> Find::question_sha256() const {
  // Two finds with the same question and none flag get the same digest, whatever their items.
  auto line = render::json_line(DigestForm{question_, none_});
  if (!line) return std::unexpected(FindError{FindError::NotWritable{}});
  return digest::bytes_sha256(*line);
}

std::expected<Outcome, FindError> Find::select(const answer::Answer& answer) const {
  const auto* choice = std::get_if<answer::Choice>(&answer.shape());
  if (choice == nullptr) return std::unexpected(FindError{FindError::Unmapped{}});
  const std::vector<answer::Entry>& entries = choice->distribution.entries();
  // The distribution must have exactly one entry per option.
  const std::size_t options = units_ + (none_ ? 1 : 0);
  if (entries.empty() || entries.size() != options) {
    return std::unexpected(FindError{FindError::Unmapped{}});
  }

  // highest starts from the first entry. If that entry is NaN it stays NaN, no entry compares
  // equal to it, and the answer is Unmapped.
  double highest = entries.front().probability;
  for (const answer::Entry& e : entries) highest = std::max(highest, e.probability);
  std::optional<std::size_t> first;
  bool none_among_highest = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].probability != highest) continue;
    if (!first) first = i;
    // "none" sits at index units_, so this flags it whenever it ties for highest.
    if (none_ && i == units_) none_among_highest = true;
  }
  if (!first) return std::unexpected(FindError{FindError::Unmapped{}});

  Outcome out;
  // unit stays empty whenever "none" ties for highest, even when a unit ties earlier. Otherwise it
  // is the zero-based position of the first highest entry, which is also the item's index.
  if (!none_among_highest) out.unit = *first;
  out.confidence = choice->confidence;
  // pick is always the name of the first highest entry.
  out.pick = entries[*first].name;
  out.probabilities.reserve(entries.size());
  // The probabilities keep option order, with "none" last when offered.
  for (const answer::Entry& e : entries) out.probabilities.push_back(e.probability);
  return out;
}

}  // namespace velquorin::core::find
