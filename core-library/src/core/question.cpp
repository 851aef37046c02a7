// Label list checks and the result-document form of a question.
#include "core/question.h"

#include <unordered_set>
#include <utility>

namespace velquorin::core::question {

// Gives each kind its fixed sentence. The switch covers every enumerator, so std::unreachable is
// reached only by a value outside the enumeration.
std::string_view message(LabelsError::Kind kind) noexcept {
  switch (kind) {
    case LabelsError::Kind::ChooseCount:
      return "`choose` takes 2 to 255 options";
    case LabelsError::Kind::ScoreCount:
      return "`score` takes 2 to 10 levels, lowest first";
    case LabelsError::Kind::TagCount:
      return "`tag` takes 1 to 20 labels";
    case LabelsError::Kind::BlankOption:
      return "an option is text, not white space";
    case LabelsError::Kind::BlankLabel:
      return "a label is text, not white space";
    case LabelsError::Kind::BlankLevel:
      return "a level is text, not white space";
    case LabelsError::Kind::RepeatedOption:
      return "a list holds each option once";
    case LabelsError::Kind::RepeatedLabel:
      return "a list holds each label once";
    case LabelsError::Kind::RepeatedLevel:
      return "a list holds each level once";
    case LabelsError::Kind::OptionNotPrintable:
      return "an option is one line of printable text";
    case LabelsError::Kind::LabelNotPrintable:
      return "a label is one line of printable text";
    case LabelsError::Kind::LevelNotPrintable:
      return "a level is one line of printable text";
  }
  std::unreachable();
}

std::string LabelsError::message() const { return std::string(question::message(value)); }

namespace {

// Maps the kind of entry to the option, label or level variant of the same refusal.
// printable_error and repeat_error below do the same for their refusals.
[[nodiscard]] LabelsError blank_error(LabelKind kind) noexcept {
  switch (kind) {
    case LabelKind::Option:
      return LabelsError{LabelsError::Kind::BlankOption};
    case LabelKind::Label:
      return LabelsError{LabelsError::Kind::BlankLabel};
    case LabelKind::Level:
      return LabelsError{LabelsError::Kind::BlankLevel};
  }
  std::unreachable();
}

[[nodiscard]] LabelsError printable_error(LabelKind kind) noexcept {
  switch (kind) {
    case LabelKind::Option:
      return LabelsError{LabelsError::Kind::OptionNotPrintable};
    case LabelKind::Label:
      return LabelsError{LabelsError::Kind::LabelNotPrintable};
    case LabelKind::Level:
      return LabelsError{LabelsError::Kind::LevelNotPrintable};
  }
  std::unreachable();
}

[[nodiscard]] LabelsError repeat_error(LabelKind kind) noexcept {
  switch (kind) {
    case LabelKind::Option:
      return LabelsError{LabelsError::Kind::RepeatedOption};
    case LabelKind::Label:
      return LabelsError{LabelsError::Kind::RepeatedLabel};
    case LabelKind::Level:
      return LabelsError{LabelsError::Kind::RepeatedLevel};
  }
  std::unreachable();
}

}  // namespace

// Each check makes a full pass over the list before the next check begins. So a blank name
// anywhere is reported before an unprintable name earlier in the list, and an unprintable name
// before any repeat.
std::expected<Labels, LabelsError> Labels::checked(std::vector<Label> entries,
                                                   std::size_t min_count, std::size_t max_count,
                                                   LabelsError count_error, LabelKind kind) {
  if (entries.size() < min_count || entries.size() > max_count) {
    return std::unexpected(count_error);
  }
  for (const Label& l : entries) {
    if (text::is_blank(l.name)) return std::unexpected(blank_error(kind));
  }
  for (const Label& l : entries) {
    if (!text::is_printable_line(l.name)) return std::unexpected(printable_error(kind));
  }
  // The set holds views of the names in entries, which stay in place during the loop. insert
  // reports false for the second copy of a name, compared byte for byte, so "A" and "a" are
  // different names.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const Label& l : entries) {
    if (!seen.insert(l.name).second) return std::unexpected(repeat_error(kind));
  }
  return Labels(std::move(entries));
}

// Example: a list of two options passes the count, while a list of one is refused as ChooseCount
// before any name is looked at.
std::expected<Labels, LabelsError> Labels::options(std::vector<Label> entries) {
  return checked(std::move(entries), 2, 255, LabelsError{LabelsError::Kind::ChooseCount},
                 LabelKind::Option);
}

std::expected<Labels, LabelsError> Labels::tag_labels(std::vector<Label> entries) {
  return checked(std::move(entries), 1, 20, LabelsError{LabelsError::Kind::TagCount},
                 LabelKind::Label);
}

std::expected<Labels, LabelsError> Labels::levels(std::vector<Label> entries) {
  return checked(std::move(entries), 2, 10, LabelsError{LabelsError::Kind::ScoreCount},
                 LabelKind::Level);
}

std::string_view verb_name(Verb verb) noexcept {
  switch (verb) {
    case Verb::Decide:
      return "decide";
    case Verb::Choose:
      return "choose";
    case Verb::Tag:
      return "tag";
    case Verb::Score:
      return "score";
  }
  std::unreachable();
}

// Decide carries no labels, so it gets the empty key. to_json asks for a key only when labels() is
// non-null, which never happens for Decide.
std::string_view label_key(Verb verb) noexcept {
  switch (verb) {
    case Verb::Choose:
      return "options";
    case Verb::Tag:
      return "labels";
    case Verb::Score:
      return "levels";
    case Verb::Decide:
      break;
  }
  return {};
}

// Every alternative of the variant has a text member, so one generic lambda serves all four.
const text::QuestionText& Question::text() const noexcept {
  return std::visit([](const auto& q) -> const text::QuestionText& { return q.text; }, form_);
}

// The forms are tried in turn; a Decide form matches none of them and yields null.
const Labels* Question::labels() const noexcept {
  if (const auto* q = std::get_if<Choose>(&form_)) return &q->options;
  if (const auto* q = std::get_if<Tag>(&form_)) return &q->labels;
  if (const auto* q = std::get_if<Score>(&form_)) return &q->levels;
  return nullptr;
}

namespace {

// Only the names are written out; the descriptions are left behind.
json::Json names(const Labels& labels) {
  json::Array out;
  out.reserve(labels.size());
  for (const Label& l : labels) out.emplace_back(l.name);
  return json::Json(std::move(out));
}

}  // namespace

// Members are appended in a fixed order: verb, then text, then the verb's own members. For
// example, a score question gives {"verb":"score","text":...,"levels":[...]}.
json::Json to_json(const Question& q) {
  json::Object out;
  out.emplace_back("verb", json::Json(verb_name(q.verb())));
  out.emplace_back("text", q.text().value());
  if (const auto* d = std::get_if<Decide>(&q.form())) {
    if (d->true_meaning) out.emplace_back("true", d->true_meaning->value());
    if (d->false_meaning) out.emplace_back("false", d->false_meaning->value());
  } else if (const Labels* labels = q.labels()) {
    out.emplace_back(std::string(label_key(q.verb())), names(*labels));
  }
  return json::Json(std::move(out));
}

// Builds the whole JSON value first and then hands it to the writer, so the written form is the
// one to_json gives.
void write_json(json::Writer& w, const Question& q) { w.value(to_json(q)); }

}  // namespace velquorin::core::question
