/*
 * Checks resolve against parsed question files and caller overrides by comparing one outcome
 * string: either the resolved threshold as text or the refusal's sentence. Two tables drive most
 * cases, and each row parses its file text, with empty text meaning no file, then calls resolve.
 * One table shows how verb and command shape the threshold; the other shows which fault wins when
 * a row holds several. The remaining cases inspect the Resolved value itself: defaults, caller
 * values over the file's, and labels checked from whichever source wins. Each file text must
 * parse, since the parse result is dereferenced unchecked.
 */
#include "core/question_file/resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/render.h"

namespace velquorin::core::question_file::resolve {
namespace {

using json::Json;

// The threshold as text ("none" when there is none) or the refusal's sentence.
std::string outcome(const std::expected<Resolved, QuestionFileError>& r) {
  // A refusal is reduced to its sentence, so expected refusals and expected thresholds can share
  // one string column in the tables.
  if (!r) return r.error().message();
  // A success is reduced to its threshold alone, for example "threshold 0.5" for the default
  // decide cut, or "no threshold"; question, model and pointers are not compared through this
  // helper.
  return r->threshold ? "threshold " + r->threshold->to_text() : "no threshold";
}

// Builds caller labels with no descriptions, in the given order; repeats are kept, so
// labels({"a","a"}) can reach the duplicate check in resolve.
std::vector<question::Label> labels(std::initializer_list<const char*> names) {
  std::vector<question::Label> out;
  for (const char* n : names) out.push_back({n, std::nullopt});
  return out;
}

// One table row: a name for the trace, the verb, the question file text, the caller's overrides
// and the expected outcome string.
struct Case {
  const char* name;
  Verb verb;
  std::string_view file;  // empty: no file
  Overrides overrides;
  // Either a refusal sentence or the "threshold ..." / "no threshold" line that outcome produces.
  std::string_view expected;
  // Call without a question text.
  bool no_text = false;
};

// Only the threshold varies here: rank refuses any threshold, tag and choose refuse a band, filter
// refuses a band but gets the 0.5 cut by default, decide keeps a band, and score refuses a caller
// threshold before its text is parsed, so "junk" yields the score rule rather than a syntax
// refusal.
TEST(Resolve, SettlesThresholdsByVerbAndCommand) {
  const Case cases[] = {
      {"decide defaults to the cut", Verb::Decide, R"({"decide":"q"})", {}, "threshold 0.5"},
      {"decide under rank has none", Verb::Decide, R"({"decide":"q"})",
       {.command = Command::Rank}, "no threshold"},
      {"file threshold under rank", Verb::Decide, R"({"decide":"q","threshold":0.7})",
       {.command = Command::Rank},
       "the question file's `threshold`: `rank` orders and never selects, so put a cut in "
       "`filter --threshold`"},
      {"caller threshold under rank", Verb::Decide, "",
       {.threshold = "0.7", .command = Command::Rank},
       "--threshold: `rank` orders and never selects, so put a cut in `filter --threshold`"},
      {"tag band", Verb::Tag, R"({"tag":"q","labels":["a"],"threshold":"0.2:0.8"})", {},
       "the question file's `threshold`: `tag` takes a single cut and never a band"},
      {"choose band", Verb::Choose, R"({"choose":"q","options":["a","b"],"threshold":"0.2:0.8"})",
       {}, "the question file's `threshold`: `choose` takes a single cut and never a band"},
      {"decide keeps a band", Verb::Decide, R"({"decide":"q","threshold":"0.2:0.8"})", {},
       "threshold 0.2:0.8"},
      {"filter refuses a band", Verb::Decide, R"({"decide":"q","threshold":"0.2:0.8"})",
       {.command = Command::Filter},
       "the question file's `threshold`: `filter` takes a single cut, so ask `decide --details` "
       "and split the three piles with `jq`"},
      {"filter takes a cut", Verb::Tag, R"({"tag":"q","labels":["a"]})",
       {.command = Command::Filter}, "threshold 0.5"},
      {"score rule before parsing", Verb::Score, "",
       {.threshold = "junk", .labels = labels({"lo", "hi"})},
       "--threshold: `score` takes no rule, so cut on the number with `jq -e`"},
      {"caller text that does not parse", Verb::Decide, R"({"decide":"q","threshold":0.9})",
       {.threshold = "0,5"},
       "--threshold: a threshold is a decimal fraction, or two of them as LOW:HIGH"},
      {"caller threshold wins over the file", Verb::Decide, R"({"decide":"q","threshold":0.9})",
       {.threshold = "0.25:0.75"}, "threshold 0.25:0.75"},
      {"caller band on tag", Verb::Tag, "", {.threshold = "0:1", .labels = labels({"a"})},
       "--threshold: `tag` takes a single cut and never a band"},
      {"choose reads through none", Verb::Choose, R"({"choose":"q","options":["a","b"]})", {},
       "no threshold"},
      {"score has none", Verb::Score, R"({"score":"q","levels":["lo","hi"]})", {},
       "no threshold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QuestionFile> file;
    // The optional keeps the parsed file alive for the call, and an empty optional becomes a null
    // file pointer, meaning no file.
    if (!c.file.empty()) file = *QuestionFile::parse(c.file);
    EXPECT_EQ(outcome(resolve(c.verb, "a question", file ? &*file : nullptr, c.overrides)),
              c.expected);
  }
}

// Each row holds two or more faults; the expected sentence shows which is reported first, in the
// order question text, meanings, threshold, model, pointers, labels. Caller duplicates and missing
// options carry no prefix, since caller options and defaults are named with an empty prefix.
TEST(Resolve, RefusesTheFirstFaultInOrder) {
  const Case cases[] = {
      {"no text at all", Verb::Decide, "", {}, "a question is text, not white space", true},
      {"verb against file", Verb::Tag, R"({"decide":"q"})", {},
       "the command is `tag` and the question file holds a `decide` question"},
      {"blank meaning before refused threshold", Verb::Decide, "",
       {.threshold = "x", .true_meaning = " "},
       "--true: what yes or no means is text, not white space"},
      {"meanings checked for every verb", Verb::Choose, "",
       {.false_meaning = "", .labels = labels({"a", "b"})},
       "--false: what yes or no means is text, not white space"},
      {"refused threshold before refused model", Verb::Decide, "",
       {.threshold = "2", .model = " "},
       "--threshold: a single cut is above zero and at most one"},
      {"caller model", Verb::Decide, R"({"decide":"q","model":"ok"})", {.model = "\t"},
       "--model: a model name is text, not white space"},
      {"caller pointer", Verb::Decide, "", {.fields = std::vector<std::string>{"/ok", "a\"b"}},
       "--field `a\\\"b`: a pointer is RFC 6901, so it is empty or begins with `/`"},
      {"too many file labels", Verb::Tag,
       R"({"tag":"q","labels":["1","2","3","4","5","6","7","8","9","10","11","12","13","14",)"
       R"("15","16","17","18","19","20","21"]})",
       {}, "the question file's `labels`: `tag` takes 1 to 20 labels"},
      {"one file option", Verb::Choose, R"({"choose":"q","options":["a"]})", {},
       "the question file's `options`: `choose` takes 2 to 255 options"},
      {"no options anywhere", Verb::Choose, R"({"choose":"q"})", {},
       "`choose` takes 2 to 255 options"},
      {"caller labels carry no prefix", Verb::Choose, "", {.labels = labels({"a", "a"})},
       "a list holds each option once"},
      {"pointers before labels", Verb::Score, R"({"score":"q"})", {.fields = {{"x"}}},
       "--field `x`: a pointer is RFC 6901, so it is empty or begins with `/`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QuestionFile> file;
    if (!c.file.empty()) file = *QuestionFile::parse(c.file);
    // no_text passes no question text at all; with no file either, the text check is the first
    // refusal.
    const std::optional<std::string_view> text =
        c.no_text ? std::nullopt : std::optional<std::string_view>("q");
    EXPECT_EQ(outcome(resolve(c.verb, text, file ? &*file : nullptr, c.overrides)), c.expected);
  }
}

TEST(Resolve, FillsDefaultsAndTakesCallerValuesOverTheFile) {
  // One decide file supplies text, a null yes meaning, two pointers, a model and a profile, so
  // every file value can be seen to reach Resolved.
  auto file = *QuestionFile::parse(
      R"({"decide":"from file","true":null,"on":["/a","/b"],"model":"m-file","profile":"p"})");
  // The caller's text is passed but ignored: with a file, the file's text is taken.
  auto r = resolve(Verb::Decide, "caller text is ignored", &file, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->question.text().value(), Json("from file"));
  const auto& decide = std::get<question::Decide>(r->question.form());
  ASSERT_TRUE(decide.true_meaning);
  // A JSON null meaning is kept as a present meaning whose value is null, unlike the no meaning,
  // which the file leaves out and which stays absent.
  EXPECT_TRUE(decide.true_meaning->value().is_null());
  EXPECT_FALSE(decide.false_meaning);
  EXPECT_EQ(r->model.text(), "m-file");
  ASSERT_EQ(r->pointers.size(), 2u);
  EXPECT_EQ(r->profile->text(), "p");

  // Caller meaning, model and fields replace the file's: " m-caller " comes back trimmed to
  // "m-caller", and the single empty field is the whole-document pointer with no tokens.
  auto over = resolve(Verb::Decide, std::nullopt, &file,
                      {.true_meaning = "yes", .model = " m-caller ", .fields = {{""}}});
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(std::get<question::Decide>(over->question.form()).true_meaning->value(), Json("yes"));
  EXPECT_EQ(over->model.text(), "m-caller");
  ASSERT_EQ(over->pointers.size(), 1u);
  EXPECT_TRUE(over->pointers[0].tokens().empty());

  // With neither a file nor overrides, the model falls back to the default name, and there are no
  // pointers and no profile.
  auto bare = resolve(Verb::Decide, "Is it red?", nullptr, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->model.text(), "zil-1.13.0");
  EXPECT_TRUE(bare->pointers.empty());
  EXPECT_FALSE(bare->profile);
}

TEST(Resolve, ChecksLabelsFromTheWinningSource) {
  // For tag, the blank description "  " and the null description both come back as no description,
  // while "kept" stays.
  auto tag = *QuestionFile::parse(R"({"tag":"q","labels":{"a":"  ","b":"kept","c":null}})");
  auto r = resolve(Verb::Tag, std::nullopt, &tag, {});
  ASSERT_TRUE(r) << r.error().message();
  const question::Labels* l = r->question.labels();
  ASSERT_EQ(l->size(), 3u);
  EXPECT_FALSE((*l)[0].description);
  EXPECT_EQ((*l)[1].description->value(), Json("kept"));
  EXPECT_FALSE((*l)[2].description);

  // The caller's options replace the file's single option entirely.
  auto choose = *QuestionFile::parse(R"({"choose":"q","options":["only"]})");
  // The caller's three options replace the file's single option, so the file's too-short list is
  // never counted.
  auto c = resolve(Verb::Choose, std::nullopt, &choose, {.labels = labels({"x", "y", "z"})});
  ASSERT_TRUE(c) << c.error().message();
  // The entries equal the caller's labels in their order.
  EXPECT_EQ(c->question.labels()->entries(), labels({"x", "y", "z"}));

  // Meanings given for another verb are checked and then dropped.
  auto plain = resolve(Verb::Choose, "q", nullptr,
                       {.true_meaning = "yes", .labels = labels({"x", "y"})});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->question.verb(), Verb::Choose);

  // A score level keeps a JSON null and a blank-free text description.
  auto score = *QuestionFile::parse(R"({"score":"q","levels":{"lo":null,"hi":"top"}})");
  auto s = resolve(Verb::Score, std::nullopt, &score, {});
  ASSERT_TRUE(s);
  // Unlike a tag label, a score level keeps a null description as a present null value.
  EXPECT_TRUE((*s->question.labels())[0].description->value().is_null());
}

}  // namespace
}  // namespace velquorin::core::question_file::resolve
