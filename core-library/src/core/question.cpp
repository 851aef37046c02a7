// Label list checks and the result-document form of a question.
#include "core/question.h"

#include <unordered_set>
#include <utility>

namespace velquorin::core::question {

std::string_view message(LabelsError e) noexcept {
  switch (e) {
    case LabelsError::ChooseCount:
      return "`choose` takes 2 to 255 options";
    case LabelsError::ScoreCount:
      return "`score` takes 2 to 10 levels, lowest first";
    case LabelsError::TagCount:
      return "`tag` takes 1 to 20 labels";
    case LabelsError::BlankOption:
      return "an option is text, not white space";
    case LabelsError::BlankLabel:
      return "a label is text, not white space";
    case LabelsError::BlankLevel:
      return "a level is text, not white space";
    case LabelsError::RepeatedOption:
      return "a list holds each option once";
    case LabelsError::RepeatedLabel:
      return "a list holds each label once";
    case LabelsError::RepeatedLevel:
      return "a list holds each level once";
    case LabelsError::OptionNotPrintable:
      return "an option is one line of printable text";
    case LabelsError::LabelNotPrintable:
      return "a label is one line of printable text";
    case LabelsError::LevelNotPrintable:
      return "a level is one line of printable text";
  }
  std::unreachable();
}

namespace {

[[nodiscard]] LabelsError blank_error(LabelKind kind) noexcept {
  switch (kind) {
    case LabelKind::Option:
      return LabelsError::BlankOption;
    case LabelKind::Label:
      return LabelsError::BlankLabel;
    case LabelKind::Level:
      return LabelsError::BlankLevel;
  }
  std::unreachable();
}

[[nodiscard]] LabelsError printable_error(LabelKind kind) noexcept {
  switch (kind) {
    case LabelKind::Option:
      return LabelsError::OptionNotPrintable;
    case LabelKind::Label:
      return LabelsError::LabelNotPrintable;
    case LabelKind::Level:
      return LabelsError::LevelNotPrintable;
  }
  std::unreachable();
}

[[nodiscard]] LabelsError repeat_error(LabelKind kind) noexcept {
  switch (kind) {
    case LabelKind::Option:
      return LabelsError::RepeatedOption;
    case LabelKind::Label:
      return LabelsError::RepeatedLabel;
    case LabelKind::Level:
      return LabelsError::RepeatedLevel;
  }
  std::unreachable();
}

}  // namespace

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
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const Label& l : entries) {
    if (!seen.insert(l.name).second) return std::unexpected(repeat_error(kind));
  }
  return Labels(std::move(entries));
}

std::expected<Labels, LabelsError> Labels::options(std::vector<Label> entries) {
  return checked(std::move(entries), 2, 255, LabelsError::ChooseCount, LabelKind::Option);
}

std::expected<Labels, LabelsError> Labels::tag_labels(std::vector<Label> entries) {
  return checked(std::move(entries), 1, 20, LabelsError::TagCount, LabelKind::Label);
}

std::expected<Labels, LabelsError> Labels::levels(std::vector<Label> entries) {
  return checked(std::move(entries), 2, 10, LabelsError::ScoreCount, LabelKind::Level);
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

const text::QuestionText& Question::text() const noexcept {
  return std::visit([](const auto& q) -> const text::QuestionText& { return q.text; }, form_);
}

const Labels* Question::labels() const noexcept {
  if (const auto* q = std::get_if<Choose>(&form_)) return &q->options;
  if (const auto* q = std::get_if<Tag>(&form_)) return &q->labels;
  if (const auto* q = std::get_if<Score>(&form_)) return &q->levels;
  return nullptr;
}

namespace {

json::Json names(const Labels& labels) {
  json::Array out;
  out.reserve(labels.size());
  for (const Label& l : labels) out.emplace_back(l.name);
  return json::Json(std::move(out));
}

}  // namespace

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

void write_json(json::Writer& w, const Question& q) { w.value(to_json(q)); }

}  // namespace velquorin::core::question
