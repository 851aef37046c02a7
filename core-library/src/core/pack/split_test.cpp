/*
 * Tests the first reading of a live reply. split_of turns a list of questions into the pointer
 * list that split takes. The cases check several things: each answer's raw text is kept byte for
 * byte, answers are placed by their q-number rather than by where they stand in the body, and the
 * array form of a reply is read. They also check that a failed question keeps its fault while its
 * neighbours still give text. Other tests check that usage and an untrimmed model come through,
 * and that whole replies are refused together with any usage they carried.
 */
#include "core/pack/split.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velquorin::core::pack::split {
namespace {

using question::Label;
using question::Labels;
using question::Question;

text::QuestionText qtext(std::string_view t) { return text::QuestionText::make(t).value(); }
Question decide() { return question::Decide{qtext("D"), std::nullopt, std::nullopt}; }
Question choose() {
  return question::Choose{
      qtext("C"), Labels::options({Label{"a", std::nullopt}, Label{"b", std::nullopt}}).value()};
}

// The pointers point into `qs` only for the call. The Split it returns holds its own strings, so
// nothing refers back to `qs` afterwards.
std::expected<Split, Refused> split_of(const std::vector<Question>& qs, std::string_view body) {
  std::vector<const Question*> refs;
  for (const Question& q : qs) refs.push_back(&q);
  return split(refs, body);
}

TEST(Split, KeepsTheRawTextOfEachAnswer) {
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> raw;  // "!" and the message for a failed question
  };
  // Two decide questions around one choose question, so each body below answers under q1, q2 and
  // q3, and q2 must hold a choice.
  const std::vector<Question> qs = {decide(), choose(), decide()};
  const Case cases[] = {
      {"spaces and a trailing zero",
       R"({"model":"m","answers":{"q1":{"type" : "noul", "noul":0.70},"q2":["choice",{"a":1,"b":0}],"q3":{"noul":1,"type":"noul"}}})",
       {R"({"type" : "noul", "noul":0.70})", R"(["choice",{"a":1,"b":0}])", R"({"noul":1,"type":"noul"})"}},
      {"answers out of order over lines",
       "{\"answers\": {\n  \"q3\": {\"type\":\"noul\",\n   \"noul\":0.0},\n  \"q1\": [\"noul\", 1E0],\n"
       "  \"q2\": {\"type\":\"choice\",\"probabilities\":{\"b\":0.5,\"a\":0.5},\"note\":\"\\u00e9\\n\\\"\"}\n},"
       " \"model\": \"m\"}",
       {R"(["noul", 1E0])",
        R"({"type":"choice","probabilities":{"b":0.5,"a":0.5},"note":"\u00e9\n\""})",
        "{\"type\":\"noul\",\n   \"noul\":0.0}"}},
      {"array form", R"(["m",{"q2":["choice",{"a":0.5,"b":0.5}],"q1":["noul",0.5],"q3":["noul"]}])",
       {R"(["noul",0.5])", R"(["choice",{"a":0.5,"b":0.5}])",
        "!the answer to question `q3` leaves an option or a level without a probability"}},
      {"a failed question keeps its fault",
       R"({"model":"m","answers":{"q1":{"type":"noul","noul":2},"q2":{"type":"choice","probabilities":{"a":0.5,"b":0.5}}}})",
       {"!the answer to question `q1` holds a probability outside zero to one",
        R"({"type":"choice","probabilities":{"a":0.5,"b":0.5}})",
        "!the response carries no answer for question `q3`"}},
  };
  // Spaces, a trailing zero, upper-case exponents, escapes and line breaks all have to survive
  // unchanged into the kept text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = split_of(qs, c.body);
    ASSERT_TRUE(s) << s.error().error.message();
    EXPECT_EQ(s->model, "m");
    std::vector<std::string> raw;
    // A failed entry becomes "!" followed by its message, so one vector comparison checks texts
    // and faults together.
    for (const auto& a : s->answers) raw.push_back(a ? *a : std::string("!").append(a.error().message()));
    EXPECT_EQ(raw, c.raw);
  }
}

// The usage object is read from its input_tokens and output_tokens, and the model " M " keeps its
// spaces.
TEST(Split, ReportsUsageAndModel) {
  auto s = split_of({decide()},
                    R"({"model":" M ","answers":{"q1":["noul",0.5]},"usage":{"input_tokens":7,"output_tokens":3}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model, " M ");
  EXPECT_EQ(s->usage, (Usage{7, 3}));
}

TEST(Split, RefusesWholeReplies) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string message;
    std::optional<Usage> usage;
  };
  const Case cases[] = {
      {"unreadable", "{\"model\":\"m\",\n\"answers\":[]}",
       "the response is not a vantoline response: the JSON at line 2 column 11 is not one",
       std::nullopt},
      {"no model", R"({"model":"","answers":{"q1":["noul",1]},"usage":[1,2]})",
       "the response names no model", Usage{1, 2}},
      {"unexpected name", R"({"model":"m","answers":{"q2":["noul",1]},"usage":[1,2]})",
       "the response carries an unexpected answer name", Usage{1, 2}},
      {"every question failed", R"({"model":"m","answers":{"q1":["noul",7]}})",
       "the answer to question `q1` holds a probability outside zero to one", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only one decide question is asked, so an answer named q2 is unexpected, and its only answer
    // failing refuses the reply.
    auto s = split_of({decide()}, c.body);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().error.message(), c.message);
    EXPECT_EQ(s.error().usage, c.usage);
  }
}

// The raw answers of a reply are stored and read back in a rebuilt reply
// that carries its model; a model the reader's UTF-8 check would refuse
// then could never be read back, so such a reply is refused on arrival.
TEST(Split, RefusesALoneSurrogateModelOnArrival) {
  // `{"model":"` is ten characters, so column 11 is the backslash that starts the escape.
  auto s = split_of({decide()}, R"({"model":"\udc00","answers":{"q1":["noul",0.5]}})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error.message(),
            "the response is not a vantoline response: the JSON at line 1 column 11 is not one");
}

}  // namespace
}  // namespace velquorin::core::pack::split
