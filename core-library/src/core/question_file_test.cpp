/*
 * Checks QuestionFile::parse and parse_top on JSON text: which sentence a refused file yields, and
 * what each member of an accepted file reads as. message_of folds a parse into "ok" or the refusal
 * sentence, so the kRefused table lists each input beside the sentence it must produce. Several
 * rows hold two faults to pin the order of checks: keys before any value, yes before no, labels
 * before threshold, threshold before on, on before model, and model before profile. Other cases
 * read every member back, label descriptions by verb, the batch member that parse_top takes out,
 * and the message prefixes that named and safe_key build.
 */
#include "core/question_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/render.h"

namespace velquorin::core::question_file {
namespace {

using json::Json;

// Success renders as "ok", so success and refusal compare as one string.
std::string message_of(std::string_view text) {
  auto f = QuestionFile::parse(text);
  return f ? std::string("ok") : f.error().message();
}

struct Case {
  std::string_view name, text, message;
};

// Each row gives a name for the trace, the file text and the exact refusal sentence that parse
// must produce; the JSON syntax row also fixes the reported line and column.
constexpr Case kRefused[] = {
    {"empty object", "{}", "a question file holds one of `decide`, `choose`, `tag`, or `score`"},
    {"array", "[]", "a question file is one JSON object"},
    {"string", R"("decide")", "a question file is one JSON object"},
    {"syntax", "{\n\"decide\": }",
     "the question file is not valid JSON: the JSON at line 2 column 11 is not one"},
    {"repeated member", R"({"decide":"a","decide":"b"})",
     "the question file is not JSON this tool reads: a JSON record holds each member name once, "
     "and one name arrived twice"},
    {"two verbs in verb order", R"({"tag":"a","labels":["x"],"decide":"b"})",
     "a question file holds one question, and this one holds `decide` and `tag`"},
    {"decide and choose", R"({"decide":"a","choose":"b"})",
     "a question file holds one question, and this one holds `decide` and `choose`"},
    {"version", R"({"decide":"a","version":1})",
     "a question file takes no key `version`; `version` belongs in a question set, a recognize "
     "file, or a relate file"},
    {"batch", R"({"decide":"a","batch":8})", "a question file takes no key `batch`"},
    {"control character in key", "{\"decide\":\"a\",\"x\\ny\\\"\":1}",
     "a question file takes no key `x\\ny\\\"`"},
    {"empty key", R"({"decide":"a","":1})", "a question file takes no key ``"},
    {"key of another verb", R"({"decide":"a","labels":["x"]})",
     "a `decide` question file takes no key `labels`"},
    {"score takes no threshold", R"({"score":"a","threshold":0.5})",
     "a `score` question file takes no key `threshold`"},
    // The key check runs before any value is read.
    {"stray key before blank question", R"({"decide":"  ","zz":1})",
     "a question file takes no key `zz`"},
    {"blank question", R"({"decide":"   "})",
     "the question file's `decide`: a question is text, not white space"},
    {"number question", R"({"decide":3})",
     "`decide` in the question file is text, an object, or a list"},
    {"blank meaning", R"({"decide":"a","true":" "})",
     "the question file's `true`: what yes or no means is text, not white space"},
    {"boolean meaning", R"({"decide":"a","true":false})",
     "`true` in the question file is text, an object, a list, or null"},
    {"yes is read before no", R"({"decide":"a","false":1,"true":""})",
     "the question file's `true`: what yes or no means is text, not white space"},
    {"blank level description", R"({"score":"a","levels":{"low":" ","high":"h"}})",
     "the question file's `levels`: a description is text, not white space"},
    {"number in option list", R"({"choose":"a","options":["x",2]})",
     "`options` in the question file is a list of labels, or a map from each label to its "
     "description"},
    {"boolean option description", R"({"choose":"a","options":{"x":true}})",
     "`options` in the question file is a list of labels, or a map from each label to its "
     "description"},
    {"levels as text", R"({"score":"a","levels":"low"})",
     "`levels` in the question file is a list of levels, lowest first, or a map from each level "
     "to its description"},
    {"zero cut", R"({"tag":"a","threshold":0})",
     "the question file's `threshold`: a single cut is above zero and at most one"},
    {"cut above one", R"({"decide":"a","threshold":1.5})",
     "the question file's `threshold`: a single cut is above zero and at most one"},
    {"threshold text", R"({"decide":"a","threshold":"0.8:0.2"})",
     "the question file's `threshold`: a band's low side is below its high side"},
    {"threshold boolean", R"({"decide":"a","threshold":true})",
     "`threshold` in the question file is a cut as a number, or a cut or a band as text"},
    {"on list with a number", R"({"decide":"a","on":["/a",1]})",
     "`on` in the question file is a pointer, or a list of pointers"},
    // Shapes of all elements come before any pointer text.
    {"bad pointer before number", R"({"decide":"a","on":["a",1]})",
     "`on` in the question file is a pointer, or a list of pointers"},
    {"bad pointer", R"({"decide":"a","on":["/ok","x\"y"]})",
     "the question file's `on` `x\\\"y`: a pointer is RFC 6901, so it is empty or begins with `/`"},
    {"on object", R"({"decide":"a","on":{}})",
     "`on` in the question file is a pointer, or a list of pointers"},
    {"blank model", R"({"decide":"a","model":" "})",
     "the question file's `model`: a model name is text, not white space"},
    {"model with tab", R"({"decide":"a","model":"a\tb"})",
     "the question file's `model`: a model name holds no control character or white space but a "
     "plain space"},
    {"model number", R"({"decide":"a","model":1})", "`model` in the question file is text"},
    {"uppercase profile", R"({"decide":"a","profile":"Small"})",
     "`profile` in the question file is a safe profile name"},
    {"empty profile", R"({"decide":"a","profile":""})",
     "`profile` in the question file is a safe profile name"},
    // Labels are read before the threshold, the threshold before `on`, `on`
    // before the model, the model before the profile.
    {"labels before threshold", R"({"tag":"a","threshold":9,"labels":3})",
     "`labels` in the question file is a list of labels, or a map from each label to its "
     "description"},
    {"threshold before on", R"({"decide":"a","on":3,"threshold":9})",
     "the question file's `threshold`: a single cut is above zero and at most one"},
    {"on before model", R"({"decide":"a","model":3,"on":3})",
     "`on` in the question file is a pointer, or a list of pointers"},
    {"model before profile", R"({"decide":"a","profile":3,"model":3})",
     "`model` in the question file is text"},
};

// Only the message is compared, so a change of wording fails here even when the refusal kind stays
// the same.
TEST(QuestionFile, RefusesWithTheFirstFaultsSentence) {
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.text), c.message);
  }
}

TEST(QuestionFile, ReadsEveryMember) {
  // Every decide member is given at once, so each can be read back from one parse.
  auto f = QuestionFile::parse(
      R"({"decide":" Is it red? ","true":null,"false":{"k":1},"threshold":"0.2:0.8",)"
      R"("on":"/a~1b","model":" zil-2 ","profile":"small_1-x"})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->verb, Verb::Decide);
  // The question text keeps its surrounding spaces as given; only the model is trimmed, to
  // "zil-2".
  EXPECT_EQ(f->text.value(), Json(" Is it red? "));
  ASSERT_TRUE(f->true_meaning);
  EXPECT_TRUE(f->true_meaning->value().is_null());
  EXPECT_EQ(f->false_meaning->value(), *Json::parse(R"({"k":1})"));
  // Threshold text "0.2:0.8" reads as a band, while a JSON number reads as a single cut.
  EXPECT_EQ(f->threshold, threshold::Threshold::band(0.2, 0.8).value());
  ASSERT_TRUE(f->pointers);
  ASSERT_EQ(f->pointers->size(), 1u);
  // The escape "~1" in "/a~1b" decodes to a slash, giving the single token "a/b".
  EXPECT_EQ(f->pointers->front().tokens(), std::vector<std::string>{"a/b"});
  EXPECT_EQ(f->model->text(), "zil-2");
  EXPECT_EQ(f->profile->text(), "small_1-x");
  // A decide file has no labels key, so labels stay absent.
  EXPECT_EQ(f->labels, std::nullopt);

  // An object question is kept as JSON, and an empty on list reads as a present, empty pointer
  // list rather than an absent one.
  auto bare = QuestionFile::parse(R"({"decide":{"ask":"x"},"on":[]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text.value(), *Json::parse(R"({"ask":"x"})"));
  EXPECT_FALSE(bare->true_meaning);
  EXPECT_EQ(bare->pointers, std::vector<pointer::Pointer>{});
  EXPECT_FALSE(bare->threshold);
  EXPECT_FALSE(bare->model);

  auto cut = QuestionFile::parse(R"({"tag":"a","threshold":1})");
  ASSERT_TRUE(cut);
  // The number 1 is accepted as a cut, the top of the range above zero and at most one, while 0
  // and 1.5 are refused in the table.
  EXPECT_EQ(cut->threshold, threshold::Threshold::cut(1.0).value());
}

TEST(QuestionFile, ReadsLabelDescriptionsByVerb) {
  auto choose = QuestionFile::parse(R"({"choose":"a","options":{"x":null,"y":"  ","z":["d"]}})");
  ASSERT_TRUE(choose) << choose.error().message();
  ASSERT_EQ(choose->labels->size(), 3u);
  EXPECT_EQ((*choose->labels)[0], (question::Label{"x", std::nullopt}));
  // Choose keeps a blank description as given; blank text descriptions are dropped only later,
  // when labels are resolved.
  EXPECT_EQ((*choose->labels)[1].description->value(), Json("  "));
  EXPECT_EQ((*choose->labels)[2].description->value(), *Json::parse(R"(["d"])"));

  auto score = QuestionFile::parse(R"({"score":"a","levels":{"low":null,"high":"very"}})");
  ASSERT_TRUE(score) << score.error().message();
  ASSERT_TRUE((*score->labels)[0].description);
  // A null level description is kept as a present null value.
  EXPECT_TRUE((*score->labels)[0].description->value().is_null());
  EXPECT_EQ((*score->labels)[1].description->value(), Json("very"));

  // Lists keep order and repeats; they are checked when resolved.
  auto tag = QuestionFile::parse(R"({"tag":"a","labels":["b","a","b"]})");
  ASSERT_TRUE(tag);
  // The repeat "b" survives parsing, and the second entry confirms that list order is kept.
  EXPECT_EQ(tag->labels->size(), 3u);
  EXPECT_EQ((*tag->labels)[1].name, "a");
}

TEST(QuestionFile, ParseTopTakesTheBatchOutOnlyBesideOneVerb) {
  // parse_top accepts batch beside one verb and returns it apart as raw JSON (here the unsigned
  // number 8), with a question file equal to the parse of the same text without batch.
  auto top = QuestionFile::parse_top(R"({"batch":8,"decide":"a"})");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->second, Json(json::Number::of_unsigned(8)));
  EXPECT_EQ(top->first, *QuestionFile::parse(R"({"decide":"a"})"));

  auto none = QuestionFile::parse_top(R"({"decide":"a"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);

  // Plain parse still refuses batch as a stray key.
  EXPECT_EQ(message_of(R"({"batch":8,"decide":"a"})"), "a question file takes no key `batch`");
  auto no_verb = QuestionFile::parse_top(R"({"batch":8})");
  ASSERT_FALSE(no_verb);
  // Without a verb, batch alone gets the no-verb sentence, not a batch refusal.
  EXPECT_EQ(no_verb.error().message(),
            "a question file holds one of `decide`, `choose`, `tag`, or `score`");
  auto two = QuestionFile::parse_top(R"({"batch":8,"tag":"a","score":"b"})");
  ASSERT_FALSE(two);
  // Two verbs beside batch still give the two-verb kind.
  EXPECT_EQ(two.error().kind(), QuestionFileError::Kind::TwoVerbs);
}

TEST(QuestionFile, PrefixesNameWhereAValueCameFrom) {
  // named prefixes a message by where the value came from: a file key gets the file phrase, a flag
  // gets "--NAME: ", and both options given as a flag and any default get no prefix.
  EXPECT_EQ(named(Origin::File, "levels"), "the question file's `levels`: ");
  EXPECT_EQ(named(Origin::Flag, "threshold"), "--threshold: ");
  EXPECT_EQ(named(Origin::Flag, "field"), "--field: ");
  EXPECT_EQ(named(Origin::Flag, "options"), "");
  EXPECT_EQ(named(Origin::Default, "model"), "");
  EXPECT_EQ(safe_key("tab\there"), "tab\\there");
  EXPECT_EQ(safe_key("\x01"), "\\u0001");
}

}  // namespace
}  // namespace velquorin::core::question_file
