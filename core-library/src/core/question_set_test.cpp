/*
 * Pins how QuestionSet refuses and accepts set documents by the exact sentences of its errors.
 * Each refused text goes through parse and message(), so one table fixes both which check runs
 * first and its wording. Later tests cover JSON reading faults, how the set's threshold reaches
 * members, and how from_parts checks names and copies compare.
 */
#include "core/question_set.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquorin::core::question_set {
namespace {

using json::Json;

// Folds success and refusal into one string so a table can compare them alike; "ok" stands for any
// accepted set, so a case that wrongly parses shows up as a mismatch instead of a crash.
std::string message_of(std::string_view text) {
  auto s = QuestionSet::parse(text);
  return s ? std::string("ok") : s.error().message();
}

// One refusal: a trace name, the set text, and the exact sentence message() must return.
struct Case {
  std::string_view name, text, message;
};

constexpr Case kRefused[] = {
    {"syntax", "{\"version\":1,\n\"questions\":", 
     "the question set is not valid JSON: the JSON at line 2 column 13 is not one"},
    {"repeated member name", R"({"version":1,"questions":{"a":{"decide":"x"},"a":{"decide":"y"}}})",
     "`questions.a` appears more than once in the question set"},
    {"array", "[]", "the question set is one JSON object"},
    {"no questions beats a stray key", R"({"version":1,"model":"m"})",
     "the question set is missing its `questions` object"},
    {"stray top-level key", R"({"version":1,"model":"m","questions":{"a":{"decide":"x"}}})",
     "the question set holds no key `model`"},
    {"version 2", R"({"version":2,"questions":{"a":{"decide":"x"}}})",
     "`version` is the number 1"},
    {"version 1.0", R"({"version":1.0,"questions":{"a":{"decide":"x"}}})",
     "`version` is the number 1"},
    {"version text", R"({"version":"1","questions":{"a":{"decide":"x"}}})",
     "`version` is the number 1"},
    {"no version", R"({"questions":{"a":{"decide":"x"}}})", "`version` is the number 1"},
    {"threshold above one", R"({"version":1,"threshold":1.5,"questions":{"a":{"decide":"x"}}})",
     "`threshold`: a single cut is above zero and at most one"},
    {"threshold band text", R"({"version":1,"threshold":"0.9:0.1","questions":{}})",
     "`threshold`: a band's low side is below its high side"},
    {"threshold boolean", R"({"version":1,"threshold":true,"questions":{"a":{"decide":"x"}}})",
     "`threshold` is a cut or band"},
    {"profile", R"({"version":1,"profile":"A","questions":{"a":{"decide":"x"}}})",
     "`profile` is a safe profile name"},
    {"questions list", R"({"version":1,"questions":[]})", "`questions` is an object"},
    {"empty questions", R"({"version":1,"questions":{}})",
     "`questions` holds at least one named question"},
    {"uppercase name", R"({"version":1,"questions":{"Tone":{"decide":"x"}}})",
     "`questions.Tone` uses lowercase letters, digits, and underscores, and is not empty"},
    {"hyphen in name", R"({"version":1,"questions":{"a-b":{"decide":"x"}}})",
     "`questions.a-b` uses lowercase letters, digits, and underscores, and is not empty"},
    {"member not an object", R"({"version":1,"questions":{"a":"x"}})",
     "`questions.a` is one question object"},
    {"member model", R"({"version":1,"questions":{"a":{"decide":"x","model":"m"}}})",
     "the question set holds no key `questions.a.model`"},
    // `model` and `profile` are refused before the member is read as a file.
    {"member profile before its blank text",
     R"({"version":1,"questions":{"a":{"decide":" ","profile":"p"}}})",
     "the question set holds no key `questions.a.profile`"},
    {"member batch", R"({"version":1,"questions":{"a":{"decide":"x","batch":4}}})",
     "the question set holds no key `questions.a.batch`"},
    {"key of another verb", R"({"version":1,"questions":{"a":{"decide":"x","options":["p"]}}})",
     "`questions.a.options`: a `decide` question takes no such key"},
    {"on a number", R"({"version":1,"questions":{"a":{"decide":"x","on":3}}})",
     "`questions.a.on` is a pointer, or a list of pointers"},
    {"blank meaning", R"({"version":1,"questions":{"a":{"decide":"x","false":""}}})",
     "`questions.a.false`: what yes or no means is text, not white space"},
    {"bad member threshold", R"({"version":1,"questions":{"a":{"decide":"x","threshold":0}}})",
     "`questions.a.threshold`: a single cut is above zero and at most one"},
    {"bad pointer hides its text", R"({"version":1,"questions":{"a":{"decide":"x","on":"#/a"}}})",
     "`questions.a.on`: a pointer is RFC 6901, and a leading `#` is the URI fragment form of one"},
    {"too few options", R"({"version":1,"questions":{"a":{"choose":"x","options":["p"]}}})",
     "`questions.a.options`: `choose` takes 2 to 255 options"},
    {"no verb", R"({"version":1,"questions":{"a":{"on":"/x"}}})",
     "`questions.a`: a question file holds one of `decide`, `choose`, `tag`, or `score`"},
    {"band on choose",
     R"({"version":1,"questions":{"a":{"choose":"x","options":["p","q"],"threshold":"0.1:0.2"}}})",
     "`questions.a`: the question file's `threshold`: `choose` takes a single cut and never a "
     "band"},
    {"pointer clash", R"({"version":1,"questions":{"a":{"decide":"x","on":["/a","/b/a"]}}})",
     "`questions.a.on`: two pointers end in `a`, and one evidence object holds each name once"},
    {"two empty pointers", R"({"version":1,"questions":{"a":{"decide":"x","on":["",""]}}})",
     "`questions.a.on`: two pointers end in ``, and one evidence object holds each name once"},
    {"first failing member decides",
     R"({"version":1,"questions":{"ok":{"decide":"x"},"b":{"tag":"x"},"c":{"decide":" "}}})",
     "`questions.b.labels`: `tag` takes 1 to 20 labels"},
};

// Each case runs under its own trace name, and EXPECT_EQ lets the loop go on, so one run reports
// every failing case.
TEST(QuestionSet, RefusesWithTheFirstFaultsSentence) {
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.text), c.message);
  }
}

// 1e400 does not fit a double, so the JSON reader's finite-number sentence comes out, before the
// threshold or the empty `questions` object is ever looked at.
TEST(QuestionSet, MapsEachJsonReadingFaultToItsOwnSentence) {
  EXPECT_EQ(message_of(R"({"version":1,"threshold":1e400,"questions":{}})"),
            "`number` is finite");
  // 200 nested brackets pass the 127-level limit the message names; though they sit inside one
  // member, the fault is reported for the whole document rather than as a member's question file
  // error.
  const std::string deep = R"({"version":1,"questions":{"a":{"decide":)" + std::string(200, '[') +
                           std::string(200, ']') + "}}}";
  EXPECT_EQ(message_of(deep),
            "the question set is not JSON this tool reads: the JSON nests more than 127 levels of "
            "arrays and objects, the most this tool reads");
}

// Five members cover each way a member's threshold is settled: a decide member without its own, a
// tag, a decide member with its own band and two pointers, a choose and a score.
TEST(QuestionSet, SetThresholdReachesOnlyDecideMembersWithoutTheirOwn) {
  auto s = QuestionSet::parse(R"({"version":1,"threshold":0.7,"profile":"small","batch":"max",)"
                              R"("questions":{"d":{"decide":"x"},"t":{"tag":"x","labels":["a"]},)"
                              R"("own":{"decide":"x","threshold":"0.2:0.9","on":["/a","/b"]},)"
                              R"("c":{"choose":"x","options":["p","q"]},)"
                              R"("s":{"score":"x","levels":["lo","hi"]}}})");
  // Streams the refusal sentence so a failure shows where parsing stopped.
  ASSERT_TRUE(s) << s.error().message();
  const auto& q = s->questions();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0].name, "d");
  // The decide member naming no threshold takes the set's 0.7.
  EXPECT_EQ(q[0].threshold, threshold::Threshold::cut(0.7).value());
  // The tag member ends with a cut of 0.5, not the set's 0.7, so the set's threshold did not reach
  // it.
  EXPECT_EQ(q[1].threshold, threshold::Threshold::cut(0.5).value());
  // A decide member's own band wins over the set's cut.
  EXPECT_EQ(q[2].threshold, threshold::Threshold::band(0.2, 0.9).value());
  // Choose and score members keep no threshold even when the set names one.
  EXPECT_EQ(q[3].threshold, std::nullopt);
  EXPECT_EQ(q[4].threshold, std::nullopt);
  // Without `on` a member reads the whole record.
  ASSERT_EQ(q[0].pointers.size(), 1u);
  // The empty pointer text is how the whole record is named.
  EXPECT_EQ(q[0].pointers[0].text(), "");
  EXPECT_EQ(q[2].pointers.size(), 2u);
  // Profile and batch are set-wide and kept beside the members.
  EXPECT_EQ(s->profile()->text(), "small");
  // `batch` is kept as the raw JSON string, not interpreted here.
  EXPECT_EQ(s->batch(), Json("max"));

  // A band and an awkward cut pass to the decide member unchanged.
  for (std::string_view t : {R"("0.1:0.30000000000000004")", "1", "0.1"}) {
    SCOPED_TRACE(t);
    // Each threshold text is given once at set level and once on the member itself; both parses
    // must give the same threshold, so a set-level value reaches the member unchanged, including
    // the awkward 0.30000000000000004 band side and the integer cut 1 at the top of the range.
    auto banded = QuestionSet::parse(R"({"version":1,"threshold":)" + std::string(t) +
                                     R"(,"questions":{"d":{"decide":"x"}}})");
    ASSERT_TRUE(banded) << banded.error().message();
    auto direct = QuestionSet::parse(R"({"version":1,"questions":{"d":{"decide":"x","threshold":)" +
                                     std::string(t) + "}}}");
    EXPECT_EQ(banded->questions()[0].threshold, direct->questions()[0].threshold);
  }
}

TEST(QuestionSet, FromPartsChecksNamesAndReadsWholeRecords) {
  auto decide = [](const char* text) {
    return question::Question(question::Decide{*text::QuestionText::make(text), {}, {}});
  };
  // The second part carries its own cut of 0.9; the first carries none and keeps none, since
  // from_parts has no set threshold.
  auto ok = QuestionSet::from_parts({{"a", decide("x"), std::nullopt},
                                     {"b_2", decide("y"), threshold::Threshold::cut(0.9).value()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->questions()[1].threshold, threshold::Threshold::cut(0.9).value());
  // A part given in code reads the whole record, so it gets exactly one pointer.
  EXPECT_EQ(ok->questions()[0].pointers.size(), 1u);
  // from_parts never sets a profile or batch.
  EXPECT_FALSE(ok->profile());
  EXPECT_FALSE(ok->batch());

  auto message = [](std::expected<QuestionSet, QuestionSetError> r) {
    return r ? std::string("ok") : r.error().message();
  };
  // An empty list of parts gets the same sentence parse gives for an empty `questions` object.
  EXPECT_EQ(message(QuestionSet::from_parts({})), "`questions` holds at least one named question");
  // Duplicate names here are reported as the bare name `a`, while parse reports the member path
  // `questions.a`.
  EXPECT_EQ(message(QuestionSet::from_parts(
                {{"a", decide("x"), std::nullopt}, {"a", decide("y"), std::nullopt}})),
            "`a` appears more than once in the question set");
  // The empty name is placed after `questions.`, so the sentence reads `questions.` with nothing
  // following.
  EXPECT_EQ(message(QuestionSet::from_parts({{"", decide("x"), std::nullopt}})),
            "`questions.` uses lowercase letters, digits, and underscores, and is not empty");

  // Copies are deep and compare equal.
  QuestionSet copy = *ok;
  // The copy must compare equal to its source, member by member, through the defaulted comparison.
  EXPECT_EQ(copy, *ok);
}

}  // namespace
}  // namespace velquorin::core::question_set
