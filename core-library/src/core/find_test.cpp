/*
 * Tests Find through its public calls: the unit-count limits with and without "none", the option
 * names and JSON request state of the one planned choose question, a digest that ignores the
 * units, each error's sentence, and how select turns a choice distribution into a unit. The
 * helpers build plain-text records, a Find with a fixed question and model "m", and choice
 * answers. Option names are read from the labels of the plan's first question.
 */
#include "core/find.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/render.h"

namespace velquorin::core::find {
namespace {

using json::Json;
using records::Record;

// Records whose text is "item i" for i counting from 0; n of zero gives an empty list, which the
// count table expects to be refused.
std::vector<Record> texts(std::size_t n) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("item " + std::to_string(i));
  return out;
}

// The question text and the model name are dereferenced unchecked, so every question passed here
// must be one that QuestionText accepts.
std::expected<Find, FindError> find_of(const std::vector<Record>& items, bool none,
                                       const char* question = "Which one is red?") {
  return Find::make(*text::QuestionText::make(question), items, *text::ModelName::make("m"), none);
}

// Dereferences labels() of the first question, so it is only called on a Find that was built.
std::vector<std::string> option_names(const Find& f) {
  std::vector<std::string> out;
  for (const auto& l : *f.plan().questions().front().labels()) out.push_back(l.name);
  return out;
}

TEST(Find, CountsUnitsWithinTheOptionLimit) {
  struct Case {
    std::size_t units;
    bool none;
    std::string_view message;  // empty: built
  };
  // With "none" offered, the cap drops by one because "none" takes an option: 254 units plus
  // "none" make 255 options, while 255 units would make 256.
  const Case cases[] = {
      {2, false, ""},
      {1, false, "find takes 2 to 255 units"},
      {0, true, "a find question offering none takes 2 to 254 units"},
      {255, false, ""},
      {256, false, "find takes 2 to 255 units"},
      {254, true, ""},
      {255, true, "a find question offering none takes 2 to 254 units"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    auto f = find_of(texts(c.units), c.none);
    // An empty string stands for a built Find, so an unexpected success and a wrong sentence both
    // fail as one string mismatch.
    EXPECT_EQ(f ? std::string() : f.error().message(), c.message);
    if (f) {
      EXPECT_EQ(f->plan().questions().front().labels()->size(), c.units + (c.none ? 1 : 0));
    }
  }
  // Identifiers are 1-based in three digits: index 11 is the twelfth unit, "u012", and the 255th
  // unit is "u255".
  auto many = find_of(texts(12), false);
  EXPECT_EQ(option_names(*many)[11], "u012");
  auto last = find_of(texts(255), false);
  EXPECT_EQ(option_names(*last).back(), "u255");
}

TEST(Find, WritesUnitsAsTheRequestStateOfOneChooseQuestion) {
  // Three record shapes: plain text holding quotes, a parsed JSON object and a JSON string; the
  // expected evidence shows the object rewritten compactly and the string keeping its own quotes,
  // both escaped inside the outer string.
  const std::vector<Record> items = {Record(std::string("plain \"text\"")),
                                     Record(*Json::parse(R"({"k": "v", "n": [1, 2.5]})")),
                                     Record(Json("a JSON string"))};
  auto f = find_of(items, true);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(option_names(*f), (std::vector<std::string>{"u001", "u002", "u003", "none"}));
  const plan::Plan& p = f->plan();
  ASSERT_TRUE(p.evidence().is_text());
  EXPECT_EQ(p.evidence().text(),
            R"([{"id":"u001","evidence":"plain \"text\""},)"
            R"({"id":"u002","evidence":"{\"k\":\"v\",\"n\":[1,2.5]}"},)"
            R"({"id":"u003","evidence":"\"a JSON string\""}])");
  EXPECT_EQ(p.questions().front().verb(), question::Verb::Choose);
  EXPECT_EQ(p.questions().front().text().value(), Json("Which one is red?"));
  EXPECT_EQ(p.model().text(), "m");
  EXPECT_FALSE(p.text_mode());
}

TEST(Find, DigestNamesTheQuestionAndNoneButNotTheUnits) {
  auto a = find_of(texts(2), true);
  auto b = find_of(texts(9), true);
  // SHA-256 of {"verb":"find","text":"Which one is red?","none":true}.
  EXPECT_EQ(a->question_sha256(),
            "322a60404f41210db5ad23cbddf8d8ed6eb0512edfe968e5c3ff8f5579d7036a");
  // Nine units against two give the same digest, which shows that only the text and the none flag
  // enter it.
  EXPECT_EQ(b->question_sha256(), a->question_sha256());
  EXPECT_EQ(find_of(texts(2), false)->question_sha256(),
            "f62a90fb3f44993262b7d180304d00b7b9581ae4c8328ac14201a1fbf9bc3e26");
}

TEST(Find, EachErrorKindHasItsSentence) {
  struct Case {
    FindError error;
    std::string_view message;
  };
  const Case cases[] = {
      {{FindError::UnitCount{false}}, "find takes 2 to 255 units"},
      {{FindError::UnitCount{true}}, "a find question offering none takes 2 to 254 units"},
      {{FindError::Labels{question::LabelsError{question::LabelsError::Kind::ChooseCount}}},
       question::message(question::LabelsError::Kind::ChooseCount)},
      {{FindError::NoQuestion{}}, "find planned no question"},
      {{FindError::NotWritable{}}, "the document could not be written as JSON"},
      {{FindError::Unmapped{}}, "a find choice could not be mapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Entries must sum to 1 within 0.01, since the distribution and the answer are dereferenced
// unchecked.
answer::Answer choice(std::vector<std::pair<const char*, double>> entries,
                      std::optional<double> confidence = std::nullopt) {
  std::vector<answer::Entry> e;
  for (auto [n, p] : entries) e.push_back({n, p});
  return *answer::Answer::new_choice(*answer::Distribution::with_tolerance(std::move(e), 0.01),
                                     confidence);
}

TEST(Find, SelectsTheFirstHighestUnitUnlessNoneTies) {
  auto two_none = *find_of(texts(2), true);
  // The unit options tie at 0.4, so the lower index wins: unit 0, "u001".
  auto tie_units = two_none.select(choice({{"u001", 0.4}, {"u002", 0.4}, {"none", 0.2}}, 0.8));
  ASSERT_TRUE(tie_units);
  EXPECT_EQ(tie_units->unit, 0u);
  EXPECT_EQ(tie_units->pick, "u001");
  EXPECT_EQ(tie_units->confidence, 0.8);
  EXPECT_EQ(tie_units->probabilities, (std::vector<double>{0.4, 0.4, 0.2}));

  // Here "u001" ties with "none", so "none" wins and unit is empty, yet pick stays "u001", the
  // first option holding the highest probability.
  auto tie_none = two_none.select(choice({{"u001", 0.4}, {"u002", 0.2}, {"none", 0.4}}));
  ASSERT_TRUE(tie_none);
  EXPECT_EQ(tie_none->unit, std::nullopt);
  EXPECT_EQ(tie_none->pick, "u001");

  auto later = two_none.select(choice({{"u001", 0.1}, {"u002", 0.7}, {"none", 0.2}}));
  EXPECT_EQ(later->unit, 1u);

  // One entry too few or too many, or another answer shape, maps to no unit.
  for (const auto& a : {choice({{"u001", 0.5}, {"u002", 0.5}}),
                        choice({{"u001", 0.25}, {"u002", 0.25}, {"none", 0.25}, {"x", 0.25}}),
                        answer::Answer::yes_no(0.9)}) {
    // Two entries for three options, four entries, and a yes/no answer all fail as Unmapped.
    auto r = two_none.select(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FindError::Kind::Unmapped);
  }

  // Without "none" the last option is an ordinary unit.
  auto two = *find_of(texts(2), false);
  // Without "none", a 0.5 tie goes to the lower index, unit 0.
  EXPECT_EQ(two.select(choice({{"u001", 0.5}, {"u002", 0.5}}))->unit, 0u);
  EXPECT_EQ(two.select(choice({{"u001", 0.2}, {"u002", 0.8}}))->unit, 1u);
}

}  // namespace
}  // namespace velquorin::core::find
