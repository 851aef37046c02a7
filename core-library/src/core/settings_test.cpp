/*
 * Tests the settings reader in three stages, each judged by the sentence the user would see: parse
 * alone, parse then check against a verb, and parse then question_json. Two helpers turn each
 * result into "ok" or the error's message, so every table row is just a settings text and the
 * exact sentence it must produce. Rows run in loops under SCOPED_TRACE, so a failure names the
 * text that caused it.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquorin::core::settings {
namespace {

using question::Verb;

// Turns a parse result into "ok" or the refusal's sentence, so the table rows compare plain
// strings.
std::string parse_message(std::string_view text) {
  auto s = Settings::parse(text);
  return s ? std::string("ok") : s.error().message();
}

// The "parse: " prefix keeps a parse refusal apart from a check refusal with the same sentence, so
// a row meant to reach check cannot pass by failing earlier.
std::string check_message(std::string_view text, Verb verb) {
  auto s = Settings::parse(text);
  if (!s) return "parse: " + s.error().message();
  auto ok = s->check(verb);
  return ok ? std::string("ok") : ok.error().message();
}

TEST(Settings, ParseRefusesWithTheFirstFaultsSentence) {
  struct Case {
    std::string_view text, message;
  };
  // The deadline rows mark the edges. -1, 0 and 4294967295000 (kMaxDeadlineMs) pass, and -2, one
  // past the maximum and the int64 minimum fail on range. 2.0, 1e3, a string and
  // 9223372036854775808, one past the int64 maximum, fail as not whole.
  const Case cases[] = {
      {"{", "the record is not valid JSON"},
      {R"({"a":1,"a":2})", "a JSON record holds each member name once, and one name arrived twice"},
      {"[]", "the settings argument is one JSON object"},
      {R"({"nonee":true})", "the settings key `nonee` does not exist"},
      {"{\"x\\ny\":1}", "the settings key `x\\ny` does not exist"},
      {R"({"none":1})", "`none` is true or false"},
      {R"({"batch":0})", "`batch` is `max` or a whole number of at least 1"},
      {R"({"batch":"Max"})", "`batch` is `max` or a whole number of at least 1"},
      {R"({"context":"   "})", "`context` is text that is not blank"},
      {R"({"context":3})", "`context` is text that is not blank"},
      {R"({"deadline_ms":-1})", "ok"},
      {R"({"deadline_ms":0})", "ok"},
      {R"({"deadline_ms":4294967295000})", "ok"},
      {R"({"deadline_ms":-2})", "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds"},
      {R"({"deadline_ms":4294967295001})",
       "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds"},
      {R"({"deadline_ms":-9223372036854775808})",
       "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds"},
      {R"({"deadline_ms":2.0})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"deadline_ms":1e3})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"deadline_ms":"5"})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"deadline_ms":9223372036854775808})", "`deadline_ms` is a whole number of milliseconds"},
      {R"({"options":["a"],"labels":["b"]})", "the settings hold both `options` and `labels`"},
      {R"({"levels":1,"true":"x","options":["b"]})",
       "the settings hold both `levels` and `options`"},
      // Question members are not checked while parsing.
      {R"({"model":" ","threshold":"junk","true":false})", "ok"},
      // The first fault in document order decides.
      {R"({"none":"x","context":""})", "`none` is true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_message(c.text), c.message);
  }
}

TEST(Settings, ReadsCallControls) {
  // Parse keeps context with its spaces, reads the string "max" as batch::Setting::max() and
  // accepts -1 as a deadline. None of these keys lands among the question members.
  auto s = Settings::parse(R"({"none":false,"batch":"max","context":"  ctx ","deadline_ms":-1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->none, false);
  EXPECT_EQ(s->batch, batch::Setting::max());
  EXPECT_EQ(s->context, "  ctx ");
  EXPECT_EQ(s->deadline_ms, -1);
  EXPECT_TRUE(s->question_members.empty());

  // An empty object gives a default Settings: every optional is empty and there are no question
  // members.
  auto empty = Settings::parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings{});
}

TEST(Settings, CheckAppliesQuestionFileRulesForTheVerb) {
  struct Case {
    std::string_view text;
    Verb verb;
    std::string_view message;
  };
  // The threshold-2 row with options shows that check refuses a label key foreign to the verb
  // before any question file rule. This holds even though threshold comes first in the document.
  // Question file faults carry the question file's own sentence, and an empty labels list passes
  // because counts are checked later.
  const Case cases[] = {
      {"{}", Verb::Decide, "ok"},
      {"{}", Verb::Choose, "ok"},
      {"{}", Verb::Tag, "ok"},
      {"{}", Verb::Score, "ok"},
      {R"({"none":true})", Verb::Decide, "the settings key `none` does not belong to this verb"},
      {R"({"none":false})", Verb::Choose, "the settings key `none` does not belong to this verb"},
      {R"({"levels":["a","b"]})", Verb::Tag,
       "the settings key `levels` does not belong to this verb"},
      // The label key is checked before the question file rules.
      {R"({"threshold":2,"options":["a"]})", Verb::Decide,
       "the settings key `options` does not belong to this verb"},
      {R"({"threshold":2})", Verb::Decide,
       "the question file's `threshold`: a single cut is above zero and at most one"},
      {R"({"true":"yes"})", Verb::Choose, "a `choose` question file takes no key `true`"},
      {R"({"threshold":0.5})", Verb::Score, "a `score` question file takes no key `threshold`"},
      {R"({"model":" "})", Verb::Tag,
       "the question file's `model`: a model name is text, not white space"},
      {R"({"options":{"a":true}})", Verb::Choose,
       "`options` in the question file is a list of labels, or a map from each label to its "
       "description"},
      // Counts are left to the question loading.
      {R"({"labels":[]})", Verb::Tag, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_message(c.text, c.verb), c.message);
  }
}

TEST(Settings, QuestionJsonPutsTheVerbFirstThenTheMembersInOrder) {
  // context is a call control, so it stays out of the question text. The escaped quotes in `true`
  // are written back escaped in the same form.
  auto s = Settings::parse(R"({"threshold":0.7,"context":"c","true":"it is \"red\""})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->question_json(Verb::Decide, "Is it red?").value(),
            R"({"decide":"Is it red?","threshold":0.7,"true":"it is \"red\""})");

  auto empty = Settings::parse("{}");
  // With no question members the text holds only the verb member. A blank question is written as
  // given, since question_json runs no blank check on it.
  EXPECT_EQ(empty->question_json(Verb::Tag, " ").value(), R"({"tag":" "})");

  // question_json runs check first, so a label key foreign to the verb refuses the whole text.
  auto wrong = Settings::parse(R"({"levels":["a","b"]})");
  auto refused = wrong->question_json(Verb::Choose, "q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the settings key `levels` does not belong to this verb");
}

}  // namespace
}  // namespace velquorin::core::settings
