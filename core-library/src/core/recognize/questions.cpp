// Building the recognition questions from the text and its pieces.
#include "core/recognize/questions.h"

#include <algorithm>

#include "core/recognize/categories.h"
#include "core/utf8.h"

namespace velquorin::core::recognize::questions {

using pieces::Piece;
using question::Label;
using question::Question;

// Chooses the message by which alternative `cause` holds. A labels error maps through
// question::message, and anything else is taken to be the blank-text error and maps through
// text::message.
std::string_view QuestionError::message() const noexcept {
  if (const auto* labels = std::get_if<question::LabelsError>(&cause)) {
    return question::message(labels->kind());
  }
  return text::message(std::get<text::BlankTextError>(cause).kind());
}

namespace {

// Pieces of context shown on each side of a marked span. For example, a span at piece 7 shows
// pieces 1 through 13.
constexpr std::size_t kContext = 6;

// Returns bytes [from, to) of `text`. Callers pass piece byte offsets with from no greater than
// to.
std::string_view slice(std::string_view text, std::uint64_t from, std::uint64_t to) {
  return text.substr(from, to - from);
}

// Checks the body text before the options. A blank body therefore reports the text error even when
// the options would also fail.
[[nodiscard]] std::expected<Question, QuestionError> choose(std::string_view body,
                                                            std::vector<Label> options) {
  auto question_text = text::QuestionText::make(body);
  if (!question_text) return std::unexpected(QuestionError{question_text.error()});
  auto labels = question::Labels::options(std::move(options));
  if (!labels) return std::unexpected(QuestionError{labels.error()});
  return Question(question::Choose{std::move(*question_text), std::move(*labels)});
}

// The description is built from a JSON string holding the given text.
Label described(std::string name, std::string_view description) {
  return Label{std::move(name), text::Description::of_json(json::Json(description))};
}

// The order here is the order in which the options appear in every step-one question: BEGIN,
// INSIDE, END, SINGLE, OUT.
std::vector<Label> step_one_options() {
  return {
      described("BEGIN", "first token of a name of two or more tokens"),
      described("INSIDE", "a middle token of a name"),
      described("END", "last token of a name of two or more tokens"),
      described("SINGLE", "a one-token name"),
      described("OUT", "not part of a name"),
  };
}

// Only the piece's first code point is tested. The start < end test keeps empty pieces out and
// keeps decode_at from reading at a piece's end.
bool is_mark_piece(std::string_view text, const Piece& p) {
  return p.start_byte < p.end_byte && categories::is_mark(utf8::decode_at(text, p.start_byte).code_point);
}

// True when no byte, and so no white space, lies between the two pieces. "Acme," touches its
// comma; "Acme ," does not.
bool touch(const Piece& before, const Piece& after) { return before.end_byte == after.start_byte; }

}  // namespace

// Context runs from max(first - 6, 0) to min(last + 6, n - 1). With twenty pieces and span {7, 7}
// that is pieces 1..13, giving "...b c d e f g [[h]] i j k l m n...". The slices copy everything
// between the pieces, so spacing is kept as written.
std::string marked(std::string_view text, const std::vector<Piece>& pieces, Span span,
                   bool ellipses) {
  const std::size_t n = pieces.size();
  // Also covers an empty piece list, since last >= 0 = n. This check must come before any
  // indexing.
  if (span.first > span.last || span.last >= n) return {};
  // The subtraction is guarded so that it cannot wrap below zero.
  const std::size_t from = span.first > kContext ? span.first - kContext : 0;
  const std::size_t to = std::min(span.last + kContext, n - 1);
  std::string out;
  // The leading "..." appears only when the context does not reach piece 0.
  if (ellipses && from > 0) out += "...";
  out += slice(text, pieces[from].start_byte, pieces[span.first].start_byte);
  out += "[[";
  out += slice(text, pieces[span.first].start_byte, pieces[span.last].end_byte);
  out += "]]";
  out += slice(text, pieces[span.last].end_byte, pieces[to].end_byte);
  // to + 1 < n means at least one piece lies past the context.
  if (ellipses && to + 1 < n) out += "...";
  return out;
}

std::expected<std::vector<Question>, QuestionError> step_one_questions(
    std::string_view text, const std::vector<Piece>& pieces, std::size_t start, std::size_t end,
    const std::vector<std::string_view>& kind_names) {
  std::string body(kStepOneLead);
  if (kind_names.empty()) {
    body += " Where does the [[ ]] token stand in a name? A name is the proper name of a "
            "particular person, organisation, place, product, work, event or other thing. "
            "Ordinary words, ";
  } else {
    body += " Where does the [[ ]] token stand in a name of one of these kinds: ";
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
      if (i > 0) body += ", ";
      body += kind_names[i];
    }
    body += "? Other names, ordinary words, ";
  }
  body += kStepOneTail;
  body += "\n\nSnippet: ";

  std::vector<Question> out;
  // An empty or reversed window returns no questions before the labels are checked. A label
  // failure therefore only surfaces when the window holds a piece.
  end = std::min(end, pieces.size());
  if (start >= end) return out;
  // Every piece's question has the same five options: checked once, copied.
  auto options = question::Labels::options(step_one_options());
  if (!options) return std::unexpected(QuestionError{options.error()});
  out.reserve(end - start);
  // `lead` is the length of the shared prefix. Resizing back to it drops the previous piece's
  // snippet before the next one is appended.
  const std::size_t lead = body.size();
  for (std::size_t p = start; p < end; ++p) {
    body.resize(lead);
    // Each question marks exactly one piece, with no ellipses.
    body += marked(text, pieces, {p, p}, false);
    auto question_text = text::QuestionText::make(body);
    if (!question_text) return std::unexpected(QuestionError{question_text.error()});
    // The checked labels are copied into every question rather than moved.
    out.emplace_back(question::Choose{std::move(*question_text), *options});
  }
  return out;
}

// The caller's kinds come first, in their given order. The no-kind label is appended last; the
// tests show its name as "none of these".
std::expected<Question, QuestionError> kind_question(std::string_view text,
                                                     const std::vector<Piece>& pieces, Span span,
                                                     const std::vector<Label>& kinds) {
  std::vector<Label> options = kinds;
  options.push_back(described(std::string(kNoKind), kNoKindDescription));
  std::string body(kKindLead);
  body += "\n\nText: ";
  body += marked(text, pieces, span, false);
  return choose(body, std::move(options));
}

// Options are offered in a fixed order: own span, grown right, grown left, trimmed right, trimmed
// left. Growing needs a touching mark piece. Trimming needs no touch, because the mark is already
// inside the span. Only multi-piece spans are trimmed, so no option becomes empty.
std::vector<Span> edge_options(std::string_view text, const std::vector<Piece>& pieces, Span span) {
  const auto [first, last] = span;
  std::vector<Span> out{span};
  // A span outside the pieces is offered alone, with no indexing.
  if (first > last || last >= pieces.size()) return out;
  if (last + 1 < pieces.size() && is_mark_piece(text, pieces[last + 1]) &&
      touch(pieces[last], pieces[last + 1])) {
    out.push_back({first, last + 1});
  }
  if (first >= 1 && is_mark_piece(text, pieces[first - 1]) &&
      touch(pieces[first - 1], pieces[first])) {
    out.push_back({first - 1, last});
  }
  if (first < last && is_mark_piece(text, pieces[last])) out.push_back({first, last - 1});
  if (first < last && is_mark_piece(text, pieces[first])) out.push_back({first + 1, last});
  return out;
}

std::string edge_label(std::string_view text, const std::vector<Piece>& pieces, Span span) {
  if (span.first > span.last || span.last >= pieces.size()) return {};
  const std::string_view whole =
      slice(text, pieces[span.first].start_byte, pieces[span.last].end_byte);
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < whole.size();) {
    const auto [c, length] = utf8::decode_at(whole, i);
    if (text::is_white_space(c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += whole.substr(i, length);
    }
    i += length;
  }
  return out;
}

// Option names come from edge_label. Descriptions are the marked text with ellipses, so each
// option carries its own context. The body marks only the first option, without ellipses.
std::expected<Question, QuestionError> edge_question(std::string_view text,
                                                     const std::vector<Piece>& pieces,
                                                     const std::vector<Span>& options) {
  std::vector<Label> labels;
  labels.reserve(options.size());
  for (const Span option : options) {
    std::string name = edge_label(text, pieces, option);
    // Appending a space can only make a text equal to a later-checked
    // earlier one, so the comparison starts again from the first.
    while (std::any_of(labels.begin(), labels.end(),
                       [&](const Label& earlier) { return earlier.name == name; })) {
      // Three identical options named "a" become "a", "a " and "a  ".
      name += ' ';
    }
    labels.push_back(described(std::move(name), marked(text, pieces, option, true)));
  }
  std::string body(kEdgeLead);
  body += "\n\nText: ";
  // With no options, the body carries no marked text, and choose's label checks decide the
  // outcome.
  if (!options.empty()) body += marked(text, pieces, options.front(), false);
  return choose(body, std::move(labels));
}

// The block of a candidate is its first piece divided by kWindow (40). A candidate joins the open
// group only when its block equals that group's block. A block that recurs after a different block
// therefore opens a new group. For example, {39,39},{40,41} lie in blocks 0 and 1, giving
// {0,1},{1,2}.
std::vector<std::pair<std::size_t, std::size_t>> name_groups(const std::vector<Span>& candidates) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t block = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::size_t b = candidates[i].first / kWindow;
    if (groups.empty() || b != block) {
      groups.push_back({i, i + 1});
      block = b;
    } else {
      groups.back().second = i + 1;
    }
  }
  return groups;
}

// For each candidate in the clamped range, an optional kind question is pushed and then an
// optional edge question. One Asked per candidate records both: `kind` says whether a kind
// question was pushed, and `options` holds the edges offered. These entries are the only record of
// which questions belong to which candidate.
std::expected<StepTwo, QuestionError> step_two_questions(std::string_view text,
                                                         const std::vector<Piece>& pieces,
                                                         const std::vector<Span>& candidates,
                                                         std::pair<std::size_t, std::size_t> group,
                                                         const std::vector<Label>& kinds) {
  StepTwo out;
  const std::size_t to = std::min(group.second, candidates.size());
  for (std::size_t i = group.first; i < to; ++i) {
    const Span own = candidates[i];
    std::vector<Span> options = edge_options(text, pieces, own);
    if (std::any_of(options.begin(), options.end(),
                    [&](Span o) { return edge_label(text, pieces, o).empty(); })) {
      // An empty option text (for example, a span of only white space) falls back to the own span
      // alone, which suppresses the edge question.
      options = {own};
    }
    Asked asked{.options = std::move(options), .kind = false};
    if (!kinds.empty()) {
      auto q = kind_question(text, pieces, own, kinds);
      if (!q) return std::unexpected(q.error());
      out.questions.push_back(std::move(*q));
      asked.kind = true;
    }
    // A single option would leave nothing to choose between, so no edge question is asked.
    if (asked.options.size() >= 2) {
      auto q = edge_question(text, pieces, asked.options);
      if (!q) return std::unexpected(q.error());
      out.questions.push_back(std::move(*q));
    }
    out.asked.push_back(std::move(asked));
  }
  return out;
}

}  // namespace velquorin::core::recognize::questions
