/*
 * Checks the question builders against exact expected output with GoogleTest. Each case builds a
 * Text, which holds a string and the pieces that pieces::pieces splits it into, and passes both to
 * the builder under test. Small helpers unwrap a Question's Choose form to read its text, option
 * names and descriptions. The expected bodies repeat the lead and tail texts in full, so any byte
 * change in those texts fails these tests. Cases cover context clamping and ellipses, step-one
 * windows with and without kinds, kind and edge questions, option uniqueness, out-of-range spans,
 * block grouping, and step-two asking order.
 */
#include "core/recognize/questions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquorin::core::recognize::questions {
namespace {

using pieces::Piece;
using question::Question;

// Members are initialised in declaration order, so `pieces` is computed from this object's own
// `text` after the move. Its byte offsets therefore refer to that string.
struct Text {
  std::string text;
  std::vector<Piece> pieces;
  explicit Text(std::string t) : text(std::move(t)), pieces(pieces::pieces(text)) {}
};

// std::get throws when the question's form is not a Choose.
const question::Choose& choose_of(const Question& q) { return std::get<question::Choose>(q.form()); }
std::string text_of(const Question& q) { return q.text().value().as_string(); }
std::vector<std::string> names_of(const Question& q) {
  std::vector<std::string> out;
  for (const auto& l : choose_of(q).options) out.push_back(l.name);
  return out;
}
std::string description_of(const Question& q, std::size_t i) {
  // Only called on options that were given a description.
  return choose_of(q).options[i].description->value().as_string();
}

// Twenty one-letter words: "a b c ... t".
std::string twenty_words() {
  // Each letter is a separate piece, so piece i is the letter 'a' + i.
  std::string s;
  for (char c = 'a'; c < 'a' + 20; ++c) {
    if (!s.empty()) s += ' ';
    s += c;
  }
  return s;
}

// For {6,6} the context starts at piece 0, so there is no leading "...". For {13,14} it ends at
// min(20, 19) = 19, the last piece, so there is no trailing "...".
TEST(Questions, MarksSnippets) {
  const Text one("Acme");
  EXPECT_EQ(marked(one.text, one.pieces, {0, 0}, true), "[[Acme]]");
  const Text twenty(twenty_words());
  EXPECT_EQ(marked(twenty.text, twenty.pieces, {7, 7}, true), "...b c d e f g [[h]] i j k l m n...");
  EXPECT_EQ(marked(twenty.text, twenty.pieces, {7, 7}, false), "b c d e f g [[h]] i j k l m n");
  EXPECT_EQ(marked(twenty.text, twenty.pieces, {6, 6}, true), "a b c d e f [[g]] h i j k l m...");
  EXPECT_EQ(marked(twenty.text, twenty.pieces, {13, 14}, true), "...h i j k l m [[n o]] p q r s t");
  // White space between pieces is carried over unchanged.
  const Text spaced("Dr.  Who\tis");
  // "Dr." splits into "Dr" and ".", which makes "Who" piece 2.
  EXPECT_EQ(marked(spaced.text, spaced.pieces, {2, 2}, false), "Dr.  [[Who]]\tis");
}

// "Ada met Bob." has four pieces: Ada, met, Bob and the full stop. Question 1 is therefore the one
// for "met".
TEST(Questions, StepOneWithoutKinds) {
  const Text t("Ada met Bob.");
  const auto qs = step_one_questions(t.text, t.pieces, 0, t.pieces.size(), {});
  ASSERT_TRUE(qs);
  ASSERT_EQ(qs->size(), 4u);
  EXPECT_EQ(text_of((*qs)[1]),
            "Tokens are split at spaces and at each punctuation mark. Where does the [[ ]] token "
            "stand in a name? A name is the proper name of a particular person, organisation, "
            "place, product, work, event or other thing. Ordinary words, dates, numbers, and marks "
            "that are not part of a name's own spelling are OUT.\n\nSnippet: Ada [[met]] Bob.");
  EXPECT_EQ(names_of((*qs)[0]), (std::vector<std::string>{"BEGIN", "INSIDE", "END", "SINGLE", "OUT"}));
  EXPECT_EQ(description_of((*qs)[0], 0), "first token of a name of two or more tokens");
  EXPECT_EQ(description_of((*qs)[0], 1), "a middle token of a name");
  EXPECT_EQ(description_of((*qs)[0], 2), "last token of a name of two or more tokens");
  EXPECT_EQ(description_of((*qs)[0], 3), "a one-token name");
  EXPECT_EQ(description_of((*qs)[0], 4), "not part of a name");
}

// The window [2, 4) covers "Bob" and the full stop. The stop is marked with no space before it
// because the two pieces touch.
TEST(Questions, StepOneWithKindsCoversItsWindow) {
  const Text t("Ada met Bob.");
  const auto qs = step_one_questions(t.text, t.pieces, 2, 4, {"PERSON", "ORG"});
  ASSERT_TRUE(qs);
  ASSERT_EQ(qs->size(), 2u);
  EXPECT_EQ(text_of((*qs)[1]),
            "Tokens are split at spaces and at each punctuation mark. Where does the [[ ]] token "
            "stand in a name of one of these kinds: PERSON, ORG? Other names, ordinary words, "
            "dates, numbers, and marks that are not part of a name's own spelling are OUT."
            "\n\nSnippet: Ada met Bob[[.]]");
}

// A kind given without a description keeps none, and the no-kind label always comes last.
TEST(Questions, KindQuestion) {
  const Text t("Ada met Bob.");
  const std::vector<question::Label> kinds = {
      {"PERSON", text::Description::of_json(json::Json("a human"))},
      {"ORG", std::nullopt},
  };
  const auto q = kind_question(t.text, t.pieces, {2, 2}, kinds);
  ASSERT_TRUE(q);
  EXPECT_EQ(text_of(*q),
            "In the text below, some words are wrapped in [[ ]]. Going by what they refer to in "
            "this text, which listed kind of name are they? Choose none of these when they are not "
            "a proper name, or when they name something that no listed kind covers.\n\nText: Ada "
            "met [[Bob]].");
  EXPECT_EQ(names_of(*q), (std::vector<std::string>{"PERSON", "ORG", "none of these"}));
  EXPECT_EQ(description_of(*q, 0), "a human");
  EXPECT_FALSE(choose_of(*q).options[1].description);
  EXPECT_EQ(description_of(*q, 2),
            "They are not a proper name, or no listed kind covers what they name.");
}

struct EdgeCase {
  const char* name;
  const char* text;
  Span span;
  std::vector<Span> options;
};

// In "in the U.S. now", span {2,5} ends on a mark, so it is trimmed to {2,4}. In "x (Acme) y", the
// single piece Acme cannot be trimmed but grows right to ")" and then left to "(". In "x (Acme y",
// the leading "(" is trimmed off. Spaced brackets do not touch and are never offered.
TEST(Questions, OffersEdgeOptions) {
  const std::vector<EdgeCase> cases = {
      {"touching comma after", "Acme, Inc. announced", {0, 0}, {{0, 0}, {0, 1}}},
      {"trailing full stop of U.S.", "in the U.S. now", {2, 5}, {{2, 5}, {2, 4}}},
      {"one piece gets no trimmed options", "x (Acme) y", {2, 2}, {{2, 2}, {2, 3}, {1, 2}}},
      {"spaced marks are not offered", "x ( Acme ) y", {2, 2}, {{2, 2}}},
      {"leading mark trimmed", "x (Acme y", {1, 2}, {{1, 2}, {2, 2}}},
      {"touching mark before", "x #Acme y", {2, 2}, {{2, 2}, {1, 2}}},
      {"last piece of the text", "Acme", {0, 0}, {{0, 0}}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Text t(c.text);
    EXPECT_EQ(edge_options(t.text, t.pieces, c.span), c.options);
  }
}

TEST(Questions, EdgeLabelsJoinWordsWithOneSpace) {
  // Both the tab and U+3000 count as white space, so the three pieces join with single spaces.
  const Text t("New \t York\u3000City");
  EXPECT_EQ(edge_label(t.text, t.pieces, {0, 2}), "New York City");
}

TEST(Questions, EdgeQuestion) {
  const Text t("Acme, Inc. announced");
  const auto q = edge_question(t.text, t.pieces, edge_options(t.text, t.pieces, {0, 0}));
  ASSERT_TRUE(q);
  EXPECT_EQ(text_of(*q),
            "In the text below, a name was found at the words wrapped in [[ ]]. Each option wraps "
            "a slightly different stretch of the text. Pick the option that wraps exactly the whole "
            "name. A punctuation mark that is part of the name's own spelling belongs inside it. A "
            "mark that belongs to the sentence around the name stays outside.\n\nText: [[Acme]], "
            "Inc. announced");
  EXPECT_EQ(names_of(*q), (std::vector<std::string>{"Acme", "Acme,"}));
  EXPECT_EQ(description_of(*q, 0), "[[Acme]], Inc. announced");
  EXPECT_EQ(description_of(*q, 1), "[[Acme,]] Inc. announced");
}

TEST(Questions, EdgeQuestionMakesOptionTextsUnique) {
  const Text t("a b");
  // The second copy gains one space and the third gains two, since each must differ from every
  // earlier name.
  const auto q = edge_question(t.text, t.pieces, {{0, 0}, {0, 0}, {0, 0}});
  ASSERT_TRUE(q);
  EXPECT_EQ(names_of(*q), (std::vector<std::string>{"a", "a ", "a  "}));
}

TEST(Questions, EdgeQuestionRefusesControlCharacters) {
  // The control byte reaches an option text, the label check refuses it, and the error comes back
  // through QuestionError's labels branch.
  const Text t("A\x01" "B.");
  const auto q = edge_question(t.text, t.pieces, edge_options(t.text, t.pieces, {0, 0}));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(),
            question::message(question::LabelsError::Kind::OptionNotPrintable));
}

TEST(Questions, SpansOutsideThePiecesGiveNothing) {
  // An empty text has no pieces, so even {0,0} lies outside them.
  const Text empty("");
  EXPECT_EQ(marked(empty.text, empty.pieces, {0, 0}, true), "");
  const Text t("a b");
  EXPECT_EQ(marked(t.text, t.pieces, {1, 2}, false), "");
  EXPECT_EQ(edge_label(t.text, t.pieces, {2, 2}), "");
  EXPECT_EQ(edge_options(t.text, t.pieces, {1, 2}), (std::vector<Span>{{1, 2}}));
}

// Only the first piece decides the block. So {79,80} joins {40,40} in block 1 even though piece 80
// lies in block 2. In the last case, first pieces 0 and 5 fall in block 0, 45 in block 1, and 81
// and 90 in block 2.
TEST(Questions, GroupsNamesByBlocksOfFortyPieces) {
  EXPECT_EQ(name_groups({}), (std::vector<std::pair<std::size_t, std::size_t>>{}));
  EXPECT_EQ(name_groups({{39, 39}, {40, 41}}),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(name_groups({{40, 40}, {79, 80}}),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
  EXPECT_EQ(name_groups({{0, 0}, {5, 6}, {45, 45}, {81, 81}, {90, 91}}),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}, {3, 5}}));
}

// Bob is piece 7. Its parentheses are spaced, so it gets only its own option and no edge question.
// The resulting order is Acme's kind, Acme's edge, then Bob's kind. Without kinds, only Acme's
// edge question remains.
TEST(Questions, StepTwoAsksKindThenEdgePerCandidate) {
  const Text t("Acme, Inc. met x ( Bob ) y");
  const std::vector<Span> candidates = {{0, 0}, {7, 7}};
  const std::vector<question::Label> kinds = {{"ORG", std::nullopt}, {"PERSON", std::nullopt}};
  const auto two = step_two_questions(t.text, t.pieces, candidates, {0, 2}, kinds);
  ASSERT_TRUE(two);
  // Acme: kind and edge; Bob (spaced parentheses): kind only.
  ASSERT_EQ(two->questions.size(), 3u);
  EXPECT_EQ(names_of(two->questions[0]), (std::vector<std::string>{"ORG", "PERSON", "none of these"}));
  EXPECT_EQ(names_of(two->questions[1]), (std::vector<std::string>{"Acme", "Acme,"}));
  EXPECT_EQ(names_of(two->questions[2]), (std::vector<std::string>{"ORG", "PERSON", "none of these"}));
  ASSERT_EQ(two->asked.size(), 2u);
  EXPECT_EQ(two->asked[0], (Asked{{{0, 0}, {0, 1}}, true}));
  EXPECT_EQ(two->asked[1], (Asked{{{7, 7}}, true}));

  const auto bare = step_two_questions(t.text, t.pieces, candidates, {0, 2}, {});
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->questions.size(), 1u);
  EXPECT_FALSE(bare->asked[0].kind);
  EXPECT_FALSE(bare->asked[1].kind);
}

}  // namespace
}  // namespace velquorin::core::recognize::questions
