/*
 * Pins the Labels rules for choose options, tag labels and score levels, then how a Question
 * reports its verb and renders to JSON. The helpers build label lists without descriptions, and
 * check routes a Rule to the matching Labels factory so one table covers all three rule sets. The
 * tests fix the count ranges, the order in which checks run, exact comparison of names, sharing of
 * the list between copies, and the written JSON form of each verb.
 */
#include "core/question.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/render.h"

namespace velquorin::core::question {
namespace {

// Wraps each name as a Label with no description, moving the strings out of the by-value vector.
std::vector<Label> named(std::vector<std::string> names) {
  std::vector<Label> out;
  for (std::string& n : names) out.push_back(Label{std::move(n), std::nullopt});
  return out;
}

// Builds n distinct names l0, l1 and so on, so count tests never trip the repeat or blank checks.
std::vector<Label> numbered(std::size_t n) {
  std::vector<Label> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Label{std::string("l").append(std::to_string(i)), std::nullopt});
  return out;
}

enum class Rule { Choose, Tag, Score };

// Maps each Rule to its Labels factory; the return after the switch is reached only for a value
// outside the enum.
std::expected<Labels, LabelsError> check(Rule rule, std::vector<Label> entries) {
  switch (rule) {
    case Rule::Choose:
      return Labels::options(std::move(entries));
    case Rule::Tag:
      return Labels::tag_labels(std::move(entries));
    case Rule::Score:
      return Labels::levels(std::move(entries));
  }
  return Labels::options(std::move(entries));
}

struct CountCase {
  Rule rule;
  std::size_t count;
  std::optional<LabelsError::Kind> error;
};
using LK = LabelsError::Kind;
// Probes both edges of each range: choose takes 2 to 255, tag 1 to 20, score 2 to 10; one below
// and one above each edge must fail with that rule's count kind.
constexpr CountCase kCounts[] = {
    {Rule::Choose, 1, LK::ChooseCount}, {Rule::Choose, 2, std::nullopt},
    {Rule::Choose, 255, std::nullopt},  {Rule::Choose, 256, LK::ChooseCount},
    {Rule::Tag, 0, LK::TagCount},       {Rule::Tag, 1, std::nullopt},
    {Rule::Tag, 20, std::nullopt},      {Rule::Tag, 21, LK::TagCount},
    {Rule::Score, 1, LK::ScoreCount},   {Rule::Score, 2, std::nullopt},
    {Rule::Score, 10, std::nullopt},    {Rule::Score, 11, LK::ScoreCount},
};

TEST(Labels, CountsAtTheEdgesOfEachRuleSet) {
  for (const CountCase& c : kCounts) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.rule) << " x" << c.count);
    // The trace prints the rule as its enum index and the entry count.
    auto r = check(c.rule, numbered(c.count));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      // An accepted list keeps every entry.
      EXPECT_EQ(r->size(), c.count);
    }
  }
}

// The first failing step decides: count, then blank (over every entry), then
// printable, then repeats; the kind of entry picks the sentence.
TEST(Labels, FirstFailingCheckDecidesTheSentence) {
  struct Case {
    std::string_view name;
    Rule rule;
    std::vector<std::string> names;
    std::string_view message;
  };
  // 21 blank entries: both count and blank fail, and the count sentence must win.
  std::vector<std::string> too_many_blank(21, " ");
  const Case cases[] = {
      {"count before blank", Rule::Tag, too_many_blank, "`tag` takes 1 to 20 labels"},
      {"blank option", Rule::Choose, {"a", "\xE3\x80\x80"}, "an option is text, not white space"},
      {"blank label", Rule::Tag, {""}, "a label is text, not white space"},
      {"blank level", Rule::Score, {"low", " \t"}, "a level is text, not white space"},
      {"blank before repeat", Rule::Choose, {"a", "a", " "}, "an option is text, not white space"},
      {"blank after unprintable entry", Rule::Tag, {"a\tb", " "},
       "a label is text, not white space"},
      {"unprintable before repeat", Rule::Choose, {"a\n", "a\n"},
       "an option is one line of printable text"},
      {"line feed in label", Rule::Tag, {"x\ny"}, "a label is one line of printable text"},
      {"delete in level", Rule::Score, {"a", "b\x7F"}, "a level is one line of printable text"},
      {"C1 control in option", Rule::Choose, {"a", "b\xC2\x85"},
       "an option is one line of printable text"},
      {"last C1 control", Rule::Choose, {"a", "b\xC2\x9F"},
       "an option is one line of printable text"},
      {"repeated level", Rule::Score, {"mid", "low", "mid"}, "a list holds each level once"},
      {"repeated label", Rule::Tag, {"x", "x"}, "a list holds each label once"},
      {"repeated option", Rule::Choose, {"yes ", "no", "yes "}, "a list holds each option once"},
  };
  // Every case must fail, and only its sentence is compared, so the entry kind (option, label,
  // level) must pick the wording.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.rule, named(c.names));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Labels, NamesAreComparedExactlyAndKeptUnchanged) {
  // Each pair is accepted as distinct: names are not case-folded or trimmed, and inner white space
  // is allowed.
  const std::vector<std::vector<std::string>> accepted = {
      {"Yes", "yes"},                      // letter case differs
      {"a", "a "},                         // a trailing space differs
      {"a\xC2\xA0" "b", "a b"},            // non-breaking space inside passes
      {" padded ", "\xE2\x80\x83x"},       // untrimmed names with inner white space
  };
  for (const auto& names : accepted) {
    SCOPED_TRACE(testing::PrintToString(names));
    auto r = Labels::options(named(names));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), names.size());
    // Names come back byte for byte as given.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*r)[i].name, names[i]);
  }
  // Descriptions are carried but not checked: repeated or blank ones pass.
  std::vector<Label> described = {
      {"b", text::Description::of_json(json::Json(""))},
      {"a", text::Description::of_json(json::Json(""))},
  };
  // Two empty descriptions are accepted, so blank and repeat checks look only at names.
  auto r = Labels::options(described);
  ASSERT_TRUE(r.has_value());
  // The descriptions are kept unchanged.
  EXPECT_EQ(r->entries(), described);
}

// Copies and moves share one list; a list compares by its labels, and one
// moved from still holds its labels.
TEST(Labels, CopiesAndMovesKeepTheirLabels) {
  const Labels a = *Labels::options(named({"x", "y"}));
  Labels b = a;
  EXPECT_EQ(b, a);
  // The same address proves a copy shares the entry list instead of duplicating it.
  EXPECT_EQ(&b.entries(), &a.entries());
  EXPECT_EQ(*Labels::options(named({"x", "y"})), a);
  EXPECT_NE(*Labels::options(named({"x", "z"})), a);
  const Labels moved = std::move(b);
  EXPECT_EQ(moved, a);
  // A moved-from list still holds its two labels, so moving acts like copying here.
  EXPECT_EQ(b.size(), 2u);  // NOLINT(bugprone-use-after-move): pinned on purpose
  EXPECT_EQ(b[1].name, "y");
  // Assigning a new list to b leaves a untouched, so sharing never lets one list's change reach
  // another.
  b = *Labels::options(named({"p", "q", "r"}));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(a.size(), 2u);
}

// The generic check reports whatever count sentence and kind it is given.
TEST(Labels, CheckedUsesTheGivenRangeCountErrorAndKind) {
  const LabelsError score{LabelsError::Kind::ScoreCount};
  const LabelsError tag{LabelsError::Kind::TagCount};
  // With range 1 to 2, three entries fail with the given score count error even though the entries
  // are treated as options.
  EXPECT_EQ(Labels::checked(numbered(3), 1, 2, score, LabelKind::Option).error(), score);
  // The repeat error follows the entry kind given, here level, not the kind of the count error.
  EXPECT_EQ(Labels::checked(named({"a", "a"}), 1, 5, tag, LabelKind::Level).error(),
            LabelsError{LabelsError::Kind::RepeatedLevel});
}

// These helpers unwrap the text factories for fixed inputs the tests know to be valid.
text::QuestionText qt(std::string_view s) { return *text::QuestionText::make(s); }
text::Meaning meaning(std::string_view s) { return *text::Meaning::make(s); }
text::Description desc(std::string_view s) { return *text::Description::make(s); }

TEST(Question, WrittenFormByVerb) {
  // Option a carries a description and b does not; the written form must drop both.
  const Labels options = *Labels::options({{"a", desc("first")}, {"b", std::nullopt}});
  const Labels tags = *Labels::tag_labels({{"red", desc("warm")}});
  const Labels levels = *Labels::levels(named({"low", "high"}));
  struct Case {
    std::string_view name;
    Question question;
    std::string_view json;
  };
  // Meanings left as nullopt leave their keys out of the JSON; JSON-valued texts are written as
  // JSON values, not as strings.
  const Case cases[] = {
      {"decide without meanings", Decide{qt("Q"), std::nullopt, std::nullopt},
       R"({"verb":"decide","text":"Q"})"},
      {"decide with only false", Decide{qt("Q"), std::nullopt, meaning("not")},
       R"({"verb":"decide","text":"Q","false":"not"})"},
      {"decide with both, JSON text",
       Decide{text::QuestionText::of_json(*json::Json::parse(R"({"ask":[1,2.5]})")),
              meaning("yes it is"), text::Meaning::of_json(*json::Json::parse("[\"n\"]"))},
       R"({"verb":"decide","text":{"ask":[1,2.5]},"true":"yes it is","false":["n"]})"},
      {"choose drops descriptions", Choose{qt("Which?"), options},
       R"({"verb":"choose","text":"Which?","options":["a","b"]})"},
      {"tag", Tag{qt("Colours"), tags}, R"({"verb":"tag","text":"Colours","labels":["red"]})"},
      {"score", Score{qt("How\n\"much\""), levels},
       R"({"verb":"score","text":"How\n\"much\"","levels":["low","high"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the one-line renderer and to_json must agree with the expected text, compared as a
    // string and as parsed JSON respectively.
    EXPECT_EQ(render::json_line(c.question), c.json);
    EXPECT_EQ(to_json(c.question), *json::Json::parse(c.json));
  }
}

TEST(Question, VerbTextAndLabels) {
  const Question choose = Choose{qt("C"), *Labels::options(named({"x", "y"}))};
  EXPECT_EQ(choose.verb(), Verb::Choose);
  EXPECT_EQ(verb_name(choose.verb()), "choose");
  EXPECT_EQ(choose.text(), qt("C"));
  // Choose has labels, so labels() is not null and points to its two options.
  ASSERT_NE(choose.labels(), nullptr);
  EXPECT_EQ(choose.labels()->size(), 2u);
  const Question decide = Decide{qt("D"), std::nullopt, std::nullopt};
  // A decide question has no label list, so labels() returns null.
  EXPECT_EQ(decide.labels(), nullptr);
  EXPECT_EQ(verb_name(Question(Score{qt("S"), *Labels::levels(named({"1", "2"}))}).verb()),
            "score");
}

}  // namespace
}  // namespace velquorin::core::question
