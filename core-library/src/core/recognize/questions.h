// The choose questions recognition asks: the step-one question of each piece
// (where it stands in a name), and for each candidate name the kind question
// (which listed kind it is) and the edge question (which nearby stretch of
// text is exactly the name). Every text here is sent to the model verbatim
// and is part of the answers' cache keys: changing a byte changes every key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/question.h"
#include "core/recognize.h"
#include "core/recognize/pieces.h"
#include "core/text.h"

namespace velquorin::core::recognize::questions {

inline constexpr std::string_view kStepOneLead =
    "Tokens are split at spaces and at each punctuation mark.";
inline constexpr std::string_view kStepOneTail =
    "dates, numbers, and marks that are not part of a name's own spelling are OUT.";
inline constexpr std::string_view kKindLead =
    "In the text below, some words are wrapped in [[ ]]. Going by what they refer to in this "
    "text, which listed kind of name are they? Choose none of these when they are not a proper "
    "name, or when they name something that no listed kind covers.";
inline constexpr std::string_view kEdgeLead =
    "In the text below, a name was found at the words wrapped in [[ ]]. Each option wraps a "
    "slightly different stretch of the text. Pick the option that wraps exactly the whole name. "
    "A punctuation mark that is part of the name's own spelling belongs inside it. A mark that "
    "belongs to the sentence around the name stays outside.";
inline constexpr std::string_view kNoKindDescription =
    "They are not a proper name, or no listed kind covers what they name.";

// How many pieces one step-one window (and one name-group block) spans.
inline constexpr std::size_t kWindow = 40;

// Why a question could not be built: its labels failed the option checks, or
// its text was blank.
struct [[nodiscard]] QuestionError {
  std::variant<question::LabelsError, text::BlankTextError> cause;
  std::string_view message() const noexcept;
  friend bool operator==(const QuestionError&, const QuestionError&) = default;
};

// The span wrapped in "[[" and "]]" inside up to six pieces of context on
// each side, as raw slices of the text; with `ellipses`, "..." before when a
// piece lies before the context and after when one lies after it. Empty for
// a span that does not lie within `pieces`.
std::string marked(std::string_view text, const std::vector<pieces::Piece>& pieces, Span span,
                   bool ellipses);

// One question per piece of the window [start, end), in piece order. The
// kind names narrow the question when there are any.
[[nodiscard]] std::expected<std::vector<question::Question>, QuestionError> step_one_questions(
    std::string_view text, const std::vector<pieces::Piece>& pieces, std::size_t start,
    std::size_t end, const std::vector<std::string_view>& kind_names);

// The kind question of `span`: every kind as an option (with its
// description), then "none of these".
[[nodiscard]] std::expected<question::Question, QuestionError> kind_question(
    std::string_view text, const std::vector<pieces::Piece>& pieces, Span span,
    const std::vector<question::Label>& kinds);

// The spans offered for the edges of `span` (1 to 5), its own first: the
// span with a touching mark piece after or before it, and without a mark
// piece at its end or start.
std::vector<Span> edge_options(std::string_view text, const std::vector<pieces::Piece>& pieces,
                               Span span);

// The option text of `span`: its text with every run of white space made
// one space; empty for a span outside `pieces`.
std::string edge_label(std::string_view text, const std::vector<pieces::Piece>& pieces, Span span);

// The edge question over the options of one name (the first is the name's
// own span). Texts equal to an earlier option's get spaces appended until
// they differ.
[[nodiscard]] std::expected<question::Question, QuestionError> edge_question(
    std::string_view text, const std::vector<pieces::Piece>& pieces,
    const std::vector<Span>& options);

// Half-open ranges [from, to) of candidate indices whose first pieces lie in
// the same block of kWindow pieces as their group's first candidate.
std::vector<std::pair<std::size_t, std::size_t>> name_groups(const std::vector<Span>& candidates);

// The questions of one name group, in asking order (per candidate: its kind
// question when there are kinds, then its edge question when it has two or
// more options), and one Asked per candidate of the group.
struct StepTwo {
  std::vector<question::Question> questions;
  std::vector<Asked> asked;
};
[[nodiscard]] std::expected<StepTwo, QuestionError> step_two_questions(
    std::string_view text, const std::vector<pieces::Piece>& pieces,
    const std::vector<Span>& candidates, std::pair<std::size_t, std::size_t> group,
    const std::vector<question::Label>& kinds);

}  // namespace velquorin::core::recognize::questions
