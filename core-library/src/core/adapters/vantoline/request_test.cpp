/*
 * Tests the vantoline request writer by comparing exact bytes. Questions are built through small
 * helpers and either turned into owned wire questions and written one by one, or packed into a
 * plan whose ready parts are joined into a body. Each wire case checks both paths against the same
 * expected texts. Other tests cover what text mode sends, how questions are named in a body, and
 * how its length is computed ahead of time.
 */
#include "core/adapters/vantoline/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velquorin::core::adapters::vantoline::request {
namespace {

using json::Json;
using question::Label;
using question::Labels;
using question::Question;

// Calls value() directly, so a malformed literal in a test aborts that test instead of yielding a
// value.
Json parsed(std::string_view text) { return Json::parse(text).value(); }
text::QuestionText qtext(std::string_view t) { return text::QuestionText::make(t).value(); }

// Labels from "name" or "name=<JSON description>" entries.
std::vector<Label> labels(std::vector<std::string> specs) {
  std::vector<Label> out;
  for (const std::string& s : specs) {
    // Splits at the first '=', so a description may itself contain '='; an entry with no '=' is a
    // label with no description.
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      out.push_back(Label{s, std::nullopt});
    } else {
      // The text after '=' must be valid JSON: "a=null" gives a JSON null description, which is
      // different from the bare entry "a".
      out.push_back(Label{s.substr(0, eq), text::Description::of_json(parsed(s.substr(eq + 1)))});
    }
  }
  return out;
}

// An empty optional leaves that meaning absent; an empty string would instead be passed to
// Meaning::make.
Question decide(std::string_view t, std::optional<std::string_view> yes,
                std::optional<std::string_view> no) {
  question::Decide d{qtext(t), std::nullopt, std::nullopt};
  if (yes) d.true_meaning = text::Meaning::make(*yes).value();
  if (no) d.false_meaning = text::Meaning::make(*no).value();
  return d;
}
Question choose(std::string_view t, std::vector<std::string> specs) {
  return question::Choose{qtext(t), Labels::options(labels(std::move(specs))).value()};
}
Question score(std::string_view t, std::vector<std::string> specs) {
  return question::Score{qtext(t), Labels::levels(labels(std::move(specs))).value()};
}
// Takes a ready QuestionText so a test can use a JSON object as the question text, which forces
// the structured tag form.
Question tag(text::QuestionText t, std::vector<std::string> specs) {
  return question::Tag{std::move(t), Labels::tag_labels(labels(std::move(specs))).value()};
}
Question tag(std::string_view t, std::vector<std::string> specs) {
  return tag(qtext(t), std::move(specs));
}

// Every step calls value(), so an invalid evidence, model or question list fails the test at once.
plan::Plan plan_of(std::string_view evidence, std::string_view model, bool text_mode,
                   std::vector<Question> qs) {
  return plan::Plan::make(text::Evidence::make(evidence).value(),
                          text::ModelName::make(model).value(), text_mode, std::move(qs))
      .value();
}

// Uses join with its default identity projection, as a caller holding only the ready texts would.
std::string body_of(const plan::Plan& p) {
  const Parts parts_ = parts(p).value();
  return join(parts_.state, parts_.model, parts_.questions);
}

// The length is worked out by hand: the state "Great phone" in quotes is 13 bytes and "m1" is 4,
// so the empty frame is 34+13+4 = 51. Naming q1 adds 1 digit, 4 frame bytes and the 77-byte
// question, which is 82 more, giving 133.
TEST(Request, WritesTheSmallestBodyByteForByte) {
  const std::string body =
      body_of(plan_of("Great phone", "m1", false, {decide("Is it positive?", "praise", {})}));
  EXPECT_EQ(body,
            R"({"state":"Great phone","model":"m1","questions":{"q1":{"type":"noul",)"
            R"("instructions":"Is it positive?","criteria":{"true":"praise"}}}})");
  EXPECT_EQ(body.size(), 133u);
  EXPECT_EQ(body_length(13, 4, std::vector<std::uint64_t>{77}), 133u);
}

// texts holds one expected compact text per wire question, in wire order.
struct WireCase {
  std::string_view name;
  Question question;
  bool text_mode;
  std::vector<std::string> texts;
};

TEST(Request, WritesWireQuestions) {
  const WireCase cases[] = {
      {"decide without meanings", decide("Q?", {}, {}), false,
       {R"({"type":"noul","instructions":"Q?"})"}},
      {"decide with only a no meaning", decide("Q?", {}, "not at all"), false,
       {R"({"type":"noul","instructions":"Q?","criteria":{"false":"not at all"}})"}},
      {"decide with both meanings", decide("Q?", "y", "n"), false,
       {R"({"type":"noul","instructions":"Q?","criteria":{"true":"y","false":"n"}})"}},
      {"choice keeps option order and nulls", choose("Pick", {"b", "a=\"first\"", "c=null"}), false,
       {R"({"type":"choice","instructions":"Pick","criteria":{"b":null,"a":"first","c":null}})"}},
      {"choice with an object description", choose("Pick", {"a={\"x\":[1,2.5]}", "b"}), false,
       {R"({"type":"choice","instructions":"Pick","criteria":{"a":{"x":[1,2.5]},"b":null}})"}},
      {"score levels by name, null as {}", score("Rate", {"low", "mid=null", "high=\"best\""}),
       false, {R"({"type":"score","instructions":"Rate","criteria":["low",{},"best"]})"}},
      {"score in text mode drops null", score("Rate", {"low", "mid=null", "high={}"}), true,
       {R"({"type":"score","instructions":"Rate","criteria":["low","mid","high"]})"}},
      {"tag sentence form", tag("Is this a complaint?", {"urgent=\"needs a reply today\"", "x"}),
       false,
       {R"({"type":"noul","instructions":"Is this a complaint?\n\nDetermine whether the label \"urgent\" applies to this item.","criteria":{"true":"needs a reply today"}})",
        R"({"type":"noul","instructions":"Is this a complaint?\n\nDetermine whether the label \"x\" applies to this item."})"}},
      {"tag label with a quotation mark", tag("Q", {"say \"hi\""}), false,
       {R"({"type":"noul","instructions":"Q\n\nDetermine whether the label \"say \\\"hi\\\"\" applies to this item."})"}},
      {"tag sentence with escapes in text and label", tag("Q\t\\\x01?", {"a\\b\""}), false,
       {R"({"type":"noul","instructions":"Q\t\\\u0001?\n\nDetermine whether the label \"a\\\\b\\\"\" applies to this item."})"}},
      {"tag structured when one description is an object", tag("Q", {"a={\"k\":1}", "b=\"t\"", "c", "d=null"}),
       false,
       {R"({"type":"noul","instructions":["Q",{"label":"a","description":{"k":1}}],"criteria":{"true":{"k":1}}})",
        R"({"type":"noul","instructions":["Q",{"label":"b","description":"t"}],"criteria":{"true":"t"}})",
        R"({"type":"noul","instructions":["Q",{"label":"c"}]})",
        R"({"type":"noul","instructions":["Q",{"label":"d","description":null}]})"}},
      {"tag structured when the text is an object",
       tag(text::QuestionText::of_json(parsed(R"({"ask":"Q"})")), {"a"}), false,
       {R"({"type":"noul","instructions":[{"ask":"Q"},{"label":"a"}]})"}},
      {"tag in text mode turns a list into a sentence description", tag("Q", {"a=[1,2]"}), true,
       {R"({"type":"noul","instructions":"Q\n\nDetermine whether the label \"a\" applies to this item.","criteria":{"true":"[1,2]"}})"}},
  };
  // Both paths must agree, since the owned path and the per-record path share the same writers.
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = wire_questions(c.question, c.text_mode);
    ASSERT_TRUE(wire);
    std::vector<std::string> texts;
    for (const RequestQuestion& rq : *wire) texts.push_back(written(rq).value());
    EXPECT_EQ(texts, c.texts);
    // The ready parts of a plan say the same.
    EXPECT_EQ(parts(plan_of("e", "m", c.text_mode, {c.question}))->questions, c.texts);
  }
}

TEST(Request, SendsValuesForTextMode) {
  struct Case {
    std::string_view value;  // JSON, or "" for nothing
    std::string_view off;    // what is sent with text mode off ("" for nothing)
    std::string_view on;     // ... and on
  };
  // Text mode drops null and {}. A "what" member is used only when it is a non-blank string, and
  // the key is matched by exact case. Anything else becomes the string of its compact text, so
  // 2.50 becomes "2.5".
  const Case cases[] = {
      {"", "", ""},
      {"null", "null", ""},
      {"\"text\"", "\"text\"", "\"text\""},
      {"{}", "{}", ""},
      {R"({"what":"  "})", R"({"what":"  "})", R"("{\"what\":\"  \"}")"},
      {R"({"what":" a "})", R"({"what":" a "})", R"(" a ")"},
      {R"({"x":1,"what":"w","what2":2})", R"({"x":1,"what":"w","what2":2})", R"("w")"},
      {R"({"what":1})", R"({"what":1})", R"("{\"what\":1}")"},
      {R"({"What":"w"})", R"({"What":"w"})", R"("{\"What\":\"w\"}")"},
      {"[1,2]", "[1,2]", R"("[1,2]")"},
      {"true", "true", R"("true")"},
      {"2.50", "2.5", R"("2.5")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<Json> v;
    if (!c.value.empty()) v = parsed(c.value);
    // Each value is checked with text mode off and on, so the off column also shows that values
    // pass through unchanged apart from compact formatting.
    for (bool mode : {false, true}) {
      auto s = sent(mode, v);
      ASSERT_TRUE(s);
      // An empty string stands for "nothing sent", matching the empty columns of the table.
      const std::string got = *s ? written(**s).value() : "";
      EXPECT_EQ(got, mode ? c.on : c.off);
    }
  }
  // The five characters of the list's compact text.
  EXPECT_EQ(sent(true, parsed("[1,2]")).value()->as_string().size(), 5u);
}

// Twelve questions carry names past q9, where the name gains a digit.
TEST(Request, NamesQuestionsAndMeasuresBodies) {
  std::vector<std::string> qs;
  for (int i = 0; i < 12; ++i) qs.push_back("{\"n\":" + std::to_string(i) + "}");
  const std::string body = join("\"s\"", "\"m\"", qs);
  // The lengths are projected from the texts themselves, so this checks that body_length matches
  // join for any given set of texts.
  EXPECT_EQ(body.size(), body_length(3, 3, qs | std::views::transform(&std::string::size)));
  // Names start at q1 for position 0, so question {"n":8} is "q9" and {"n":9} is "q10".
  EXPECT_NE(body.find(R"(,"q9":{"n":8},"q10":{"n":9},"q11":)"), std::string::npos);
  EXPECT_EQ(join("\"s\"", "\"m\"", std::vector<std::string>{}),
            R"({"state":"s","model":"m","questions":{}})");
  // 34 frame bytes plus the two 3-byte quoted strings.
  EXPECT_EQ(body_length(3, 3, std::vector<std::uint64_t>{}), 40u);
  // The tenth question costs one byte more than the ninth.
  const std::vector<std::uint64_t> nine(9, 10), ten(10, 10), eight(8, 10);
  // Every question after the first costs a comma, its name's digits, 4 frame bytes and 10 text
  // bytes, so 15 for q9 and 16 for q10.
  EXPECT_EQ(body_length(0, 0, ten) - body_length(0, 0, nine),
            body_length(0, 0, nine) - body_length(0, 0, eight) + 1);
}

TEST(Request, WritesStructuredEvidenceAndModelAsJson) {
  auto p = plan::Plan::make(
      text::Evidence::structured(parsed(R"({ "b": [1, 2.0], "a": "x\ny" })")).value(),
      text::ModelName::make(" m\"1 ").value(), false, {decide("Q", {}, {})});
  const Parts ps = parts(*p).value();
  EXPECT_EQ(ps.state, R"({"b":[1,2.0],"a":"x\ny"})");
  // The spaces around the name do not reach the model text, and the quotation mark inside it is
  // escaped.
  EXPECT_EQ(ps.model, R"("m\"1")");
  EXPECT_EQ(ps.questions.size(), 1u);
}

// The tag gives three wire questions, so numbering continues without a gap and the choice that
// follows becomes q5.
TEST(Request, TagGivesOneWireQuestionPerLabelInAPlan) {
  const std::string body = body_of(plan_of("e", "m", false,
                                           {decide("D", {}, {}), tag("T", {"x", "y", "z"}),
                                            choose("C", {"a", "b"})}));
  const std::string expected =
      R"({"state":"e","model":"m","questions":{"q1":{"type":"noul","instructions":"D"},)"
      R"("q2":{"type":"noul","instructions":"T\n\nDetermine whether the label \"x\" applies to this item."},)"
      R"("q3":{"type":"noul","instructions":"T\n\nDetermine whether the label \"y\" applies to this item."},)"
      R"("q4":{"type":"noul","instructions":"T\n\nDetermine whether the label \"z\" applies to this item."},)"
      R"("q5":{"type":"choice","instructions":"C","criteria":{"a":null,"b":null}}}})";
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace velquorin::core::adapters::vantoline::request
