// The typed question the system asks: a yes/no decision, a choice among
// options, a set of tags, or a score on ordered levels; with the checks on
// its label lists and the JSON form written into result documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_shape.h"
#include "core/json.h"
#include "core/text.h"

namespace velquorin::core::question {

// Why a label list was refused. The blank, repeated and not-printable kinds
// come in threes (option, label, level) chosen by the kind of entry checked.
// Each kind is one fixed sentence, so the error holds only its kind.
struct [[nodiscard]] LabelsError {
  enum class Kind : std::uint8_t {
    ChooseCount,
    ScoreCount,
    TagCount,
    BlankOption,
    BlankLabel,
    BlankLevel,
    RepeatedOption,
    RepeatedLabel,
    RepeatedLevel,
    OptionNotPrintable,
    LabelNotPrintable,
    LevelNotPrintable,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (question::message of the kind).
  std::string message() const;
  friend bool operator==(const LabelsError&, const LabelsError&) = default;
};
static_assert(error_shape::ModuleError<LabelsError>);

std::string_view message(LabelsError::Kind kind) noexcept;

// What the entries of a list are, which words the refusals.
enum class LabelKind : std::uint8_t { Option, Label, Level };

// One option, label or level: its name and an optional description.
struct Label {
  std::string name;
  std::optional<text::Description> description;
  friend bool operator==(const Label&, const Label&) = default;
};

// A checked, ordered list of labels. The order given is kept everywhere: the
// order of options on the wire, the index of score levels (the first is 0)
// and the order of tags in answers.
class Labels {
 public:
  // Checks, in this order, the first failure deciding: the count against
  // [min_count, max_count] (giving `count_error`); a blank name, first in
  // order; a character below U+0020 or from U+007F to U+009F in any name; two
  // names equal byte for byte. Names are neither trimmed nor folded.
  // Descriptions are not checked. On success the list is kept unchanged; on
  // failure it is dropped.
  [[nodiscard]] static std::expected<Labels, LabelsError> checked(std::vector<Label> entries,
                                                                  std::size_t min_count,
                                                                  std::size_t max_count,
                                                                  LabelsError count_error,
                                                                  LabelKind kind);
  // The three rule sets every caller uses.
  // Options: 2 to 255.
  [[nodiscard]] static std::expected<Labels, LabelsError> options(std::vector<Label> entries);
  // Tag labels: 1 to 20.
  [[nodiscard]] static std::expected<Labels, LabelsError> tag_labels(std::vector<Label> entries);
  // Score levels, lowest first: 2 to 10.
  [[nodiscard]] static std::expected<Labels, LabelsError> levels(std::vector<Label> entries);

  // Copies share the one checked list (a list is never changed after its
  // check), so a question copied per piece or per ask costs no label copies.
  // Moving is copying: a Labels always holds its list, even moved from.
  Labels(const Labels&) = default;
  Labels& operator=(const Labels&) = default;

  const std::vector<Label>& entries() const noexcept { return *entries_; }
  std::size_t size() const noexcept { return entries_->size(); }
  const Label& operator[](std::size_t i) const { return (*entries_)[i]; }
  auto begin() const noexcept { return entries_->begin(); }
  auto end() const noexcept { return entries_->end(); }
  friend bool operator==(const Labels& a, const Labels& b) {
    return a.entries_ == b.entries_ || *a.entries_ == *b.entries_;
  }

 private:
  explicit Labels(std::vector<Label> entries)
      : entries_(std::make_shared<const std::vector<Label>>(std::move(entries))) {}
  std::shared_ptr<const std::vector<Label>> entries_;
};

enum class Verb : std::uint8_t { Decide, Choose, Tag, Score };

// "decide", "choose", "tag" or "score".
std::string_view verb_name(Verb verb) noexcept;

// The document key that holds a verb's labels: "options", "labels" or
// "levels"; empty for decide, which has none.
std::string_view label_key(Verb verb) noexcept;

// A yes/no decision with what yes and what no mean, each optional.
struct Decide {
  text::QuestionText text;
  std::optional<text::Meaning> true_meaning;
  std::optional<text::Meaning> false_meaning;
  friend bool operator==(const Decide&, const Decide&) = default;
};
// A choice of one option.
struct Choose {
  text::QuestionText text;
  Labels options;
  friend bool operator==(const Choose&, const Choose&) = default;
};
// Any of the labels.
struct Tag {
  text::QuestionText text;
  Labels labels;
  friend bool operator==(const Tag&, const Tag&) = default;
};
// One of the levels, lowest first.
struct Score {
  text::QuestionText text;
  Labels levels;
  friend bool operator==(const Score&, const Score&) = default;
};

// One question. A plain value: copies are deep and independent.
class Question {
 public:
  using Form = std::variant<Decide, Choose, Tag, Score>;

  Question(Decide q) : form_(std::move(q)) {}
  Question(Choose q) : form_(std::move(q)) {}
  Question(Tag q) : form_(std::move(q)) {}
  Question(Score q) : form_(std::move(q)) {}

  Verb verb() const noexcept { return static_cast<Verb>(form_.index()); }
  const Form& form() const& noexcept { return form_; }
  // Hands the form over, for callers that rebuild a question they own.
  Form&& form() && noexcept { return std::move(form_); }
  const text::QuestionText& text() const noexcept;
  // The options, tag labels or levels; null for a decide question.
  const Labels* labels() const noexcept;

  friend bool operator==(const Question&, const Question&) = default;

 private:
  Form form_;
};

// The question as written into result documents: "verb", "text", then by
// verb "true"/"false" (each only when present), "options", "labels" or
// "levels" as lists of names. Descriptions are never written.
json::Json to_json(const Question& q);
void write_json(json::Writer& w, const Question& q);

}  // namespace velquorin::core::question
