/*
 * Tests the reply side of the vantoline protocol in two stages. First, read() is checked against a
 * table of bodies it must accept or refuse, its rounding of numbers, and the line and column where
 * it stops. Then decode_each(), check() and decode_questions() are run on the same replies. Small
 * builders (reply, one, decide, choose, score, tag) make the bodies and questions. outcomes()
 * sends every body through all three decoding paths, expects them to agree, and returns the
 * per-question messages that each case compares. Wire names run q1, q2, ... over the questions in
 * order, and a tag question takes one name per label.
 */
#include "core/adapters/vantoline/response.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velquorin::core::adapters::vantoline::response {
namespace {

// One row of the grammar table: a label shown through SCOPED_TRACE, the body, and whether read()
// must accept it.
struct ReadCase {
  std::string_view name;
  std::string body;
  bool read;
};

// Puts an answers text into a full reply with model "m". The text goes in as is, so a case can
// pass repeated names or something that is not an object.
std::string reply(std::string_view answers) {
  return R"({"model":"m","answers":)" + std::string(answers) + "}";
}
// A reply holding a single answer under q1, the wire name of the first question.
std::string one(std::string_view answer) { return reply(R"({"q1":)" + std::string(answer) + "}"); }

TEST(Response, ReadsOrRefusesByGrammar) {
  // Worked sizes: 179769313486231570 has 18 digits, so with 291 zeros it has 309 and still reads.
  // A 1 followed by 309 zeros has 310 digits: it is refused inside an answer, passed over at the
  // top level, and refused as a count. A count of 18446744073709551615 fits in 64 bits; one more
  // does not.
  const ReadCase cases[] = {
      {"minimal", R"({"model":"m","answers":{}})", true},
      {"white space around", " \n{\"model\":\"m\",\"answers\":{}}\r\n\t", true},
      {"no model", R"({"answers":{}})", false},
      {"no answers", R"({"model":"m"})", false},
      {"model not a string", R"({"model":1,"answers":{}})", false},
      {"answers not an object", R"({"model":"m","answers":[]})", false},
      {"model twice with equal values", R"({"model":"m","model":"m","answers":{}})", false},
      {"answers twice", R"({"model":"m","answers":{},"answers":{}})", false},
      {"usage null", R"({"model":"m","answers":{},"usage":null})", true},
      {"usage twice", R"({"model":"m","answers":{},"usage":null,"usage":null})", false},
      {"usage short", R"({"model":"m","answers":{},"usage":{"input_tokens":3}})", false},
      {"usage float", R"({"model":"m","answers":{},"usage":{"input_tokens":3.0,"output_tokens":1}})", false},
      {"usage negative", R"({"model":"m","answers":{},"usage":{"input_tokens":-1,"output_tokens":1}})", false},
      {"usage exponent", R"({"model":"m","answers":{},"usage":{"input_tokens":1e2,"output_tokens":1}})", false},
      {"usage past 64 bits", R"({"model":"m","answers":{},"usage":{"input_tokens":18446744073709551616,"output_tokens":1}})", false},
      {"usage at 64 bits", R"({"model":"m","answers":{},"usage":{"input_tokens":18446744073709551615,"output_tokens":0,"x":1e400}})", true},
      {"usage count twice", R"({"model":"m","answers":{},"usage":{"input_tokens":1,"output_tokens":1,"output_tokens":1}})", false},
      {"usage as array", R"({"model":"m","answers":{},"usage":[1,2]})", true},
      {"usage array short", R"({"model":"m","answers":{},"usage":[1]})", false},
      {"usage array long", R"({"model":"m","answers":{},"usage":[1,2,3]})", false},
      {"usage a string", R"({"model":"m","answers":{},"usage":"1"})", false},
      {"ignored top-level member with 1e400", R"({"model":"m","x":[1e400],"answers":{}})", true},
      {"repeated ignored members", R"({"model":"m","x":1,"x":2,"answers":{}})", true},
      {"1e400 in usage's ignored member and at the top", R"({"model":"m","y":-1E+400,"answers":{},"usage":[1,2],"z":{"w":[10e999]}})", true},
      {"invalid number at the top stays invalid", R"({"model":"m","x":1.e400,"answers":{}})", false},
      {"a finite 309-digit number in an answer", one(R"({"type":"noul","noul":179769313486231570)" + std::string(291, '0') + "}"), true},
      {"a 310-digit number in an answer", one(R"({"type":"noul","noul":1)" + std::string(309, '0') + "}"), false},
      {"a 310-digit number at the top", R"({"model":"m","x":1)" + std::string(309, '0') + R"(,"answers":{}})", true},
      {"a 310-digit number as a count", R"({"model":"m","answers":{},"usage":[1)" + std::string(309, '0') + ",1]}", false},
      {"a string holding a number-like text", R"({"model":"1e400","answers":{}})", true},
      {"not json", "{", false},
      {"trailing text", R"({"model":"m","answers":{}}x)", false},
      {"trailing NUL", std::string(R"({"model":"m","answers":{}})") + std::string(1, '\0'), false},
      {"two values", R"({"model":"m","answers":{}} {})", false},
      {"top level a string", R"("m")", false},
      {"invalid UTF-8 in a string", "{\"model\":\"m\xff\",\"answers\":{}}", false},
      {"four-byte UTF-8", "{\"model\":\"m\xf0\x9f\x98\x80\xc3\xa9\",\"answers\":{}}", true},
      {"overlong UTF-8", "{\"model\":\"m\xc0\xaf\",\"answers\":{}}", false},
      {"UTF-8 surrogate", "{\"model\":\"m\xed\xa0\x80\",\"answers\":{}}", false},
      {"UTF-8 past U+10FFFF", "{\"model\":\"m\xf4\x90\x80\x80\",\"answers\":{}}", false},
      {"truncated UTF-8", "{\"model\":\"m\xe2\x82\",\"answers\":{}}", false},
      {"array form", R"(["m",{}])", true},
      {"array form with usage", R"(["m",{},{"input_tokens":1,"output_tokens":2}])", true},
      {"array form short", R"(["m"])", false},
      {"array form long", R"(["m",{},null,1])", false},
      {"array form empty", R"([])", false},
      {"answers repeat a name", reply(R"({"q1":{"type":"noul"},"q1":{"type":"noul"}})"), false},
      {"noul type last", one(R"({"noul":0.25,"type":"noul"})"), true},
      {"noul as a string", one(R"({"type":"noul","noul":"0.5"})"), false},
      {"no type", one(R"({"noul":0.5})"), false},
      {"type a number", one(R"({"type":1})"), false},
      {"type twice", one(R"({"type":"noul","type":"noul"})"), false},
      {"noul twice", one(R"({"type":"noul","noul":1,"noul":1})"), false},
      {"noul 1e400", one(R"({"type":"noul","noul":1e400})"), false},
      {"noul -1e400", one(R"({"type":"noul","noul":-1e400})"), false},
      {"noul 1e-400 underflows", one(R"({"type":"noul","noul":1e-400})"), true},
      {"1e400 in an ignored answer member", one(R"({"type":"noul","x":{"y":[1e400]}})"), false},
      {"1e400 in an other answer", one(R"({"type":"other","x":1e400})"), false},
      {"other type ignores kinds", one(R"({"type":"Noul","noul":"x","probabilities":1})"), true},
      {"probabilities on a noul ignored", one(R"({"type":"noul","probabilities":"x"})"), true},
      {"probabilities repeat", one(R"({"type":"choice","probabilities":{"a":0.5,"a":0.5}})"), false},
      {"probability not a number", one(R"({"type":"choice","probabilities":{"a":null}})"), false},
      {"probabilities an array", one(R"({"type":"choice","probabilities":[0.5]})"), false},
      {"probabilities null", one(R"({"type":"score","probabilities":null,"confidence":null})"), true},
      {"probabilities twice", one(R"({"type":"choice","probabilities":{},"probabilities":{}})"), false},
      {"confidence a string", one(R"({"type":"choice","confidence":"1"})"), false},
      {"ignored extra", one(R"({"type":"choice","probabilities":{"a":0.5},"extra":[1,{"x":null}]})"), true},
      {"repeat in ignored nested object", one(R"({"type":"noul","x":{"a":1,"a":2}})"), true},
      {"answer a string", one(R"("noul")"), false},
      {"answer array", one(R"(["noul",0.5])"), true},
      {"answer array choice bare", one(R"(["choice"])"), true},
      {"answer array choice full", one(R"(["choice",{"a":1},0.5])"), true},
      {"answer array too long", one(R"(["noul",0.5,1])"), false},
      {"answer array other with value", one(R"(["other",1])"), false},
      {"answer array empty", one(R"([])"), false},
      {"answer array type not a string", one(R"([1])"), false},
  };
  // Only acceptance is checked here; where a refusal stops is tested in RefusesWithAPosition.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.body).has_value(), c.read);
  }
}

TEST(Response, ReadsRecords) {
  // The top-level members come in another order, q1 is in array form (type, then probabilities,
  // with confidence left out), and q3 has an unknown type, so it must become Other.
  auto r = read(R"({"usage":{"output_tokens":2,"input_tokens":1},"answers":{"q2":{"noul":0.25,"type":"noul"},"q1":["score",{"0":1,"1":0}],"q3":{"type":"x"}},"model":" m "})");
  ASSERT_TRUE(r);
  // The model keeps its surrounding spaces; reading does no trimming.
  EXPECT_EQ(r->model, " m ");
  // The counts read as {1, 2} even though output_tokens comes before input_tokens in the body.
  EXPECT_EQ(r->usage, (ResponseUsage{1, 2}));
  ASSERT_EQ(r->answers.size(), 3u);
  EXPECT_EQ(*r->answers.find("q2"), ResponseAnswer(Noul{0.25}));
  const Score& s = std::get<Score>(*r->answers.find("q1"));
  // Probability keys stay the strings the backend wrote, so "0" is looked up by name.
  EXPECT_EQ(*s.probabilities->find("0"), 1.0);
  EXPECT_EQ(s.confidence, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Other>(*r->answers.find("q3")));
  // A missing "noul" member and an explicit null both give an empty optional.
  EXPECT_EQ(*read(one(R"({"type":"noul"})"))->answers.find("q1"), ResponseAnswer(Noul{}));
  EXPECT_EQ(*read(one(R"({"type":"noul","noul":null})"))->answers.find("q1"), ResponseAnswer(Noul{}));
  // Object and array forms read alike.
  EXPECT_EQ(read(R"(["m", {"q1": ["noul", 0.5]}])"),
            read(R"({"model":"m","answers":{"q1":{"type":"noul","noul":0.5}}})"));
}

// Every number is read as the nearest double, however it is written.
TEST(Response, ReadsNumbersCorrectlyRounded) {
  // A fixed seed makes the same literals, and so any failure, come back on every run.
  std::mt19937_64 random(20240611);
  // Hand-picked literals whose spelling needs correct rounding, plus signed zeros and several
  // exponent spellings.
  std::vector<std::string> literals = {
      "0.8999999999999999", "0.30000000000000004", "9007199254740993", "2.2250738585072011e-308",
      "1.7976931348623157e308", "4.9406564584124654e-324", "0.1", "1e23", "8.589973e9",
      "123456789012345.6", "1234567890123456789012345", "-0", "-0.0", "0.000000000000001",
      "7.0e-10", "0.62", "100e-2", "1E+2", "-12.5e-1"};
  // Each literal has 1 to 24 digits, a minus sign one time in four, a fraction half the time, and
  // an exponent one time in three. Its size stays below about 10^293, so every literal is finite
  // and the body always reads.
  for (int i = 0; i < 3000; ++i) {
    std::string digits;
    const int n = 1 + static_cast<int>(random() % 24);
    for (int d = 0; d < n; ++d) digits.push_back(static_cast<char>('0' + random() % 10));
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    std::string lit = (random() % 4 == 0 ? "-" : "") + digits;
    // The fraction is the decimal text of a number below 10^9, so it has one to nine digits.
    if (random() % 2) lit.append(".").append(std::to_string(random() % 1000000000));
    if (random() % 3 == 0) {
      // random() % 550 lies in 0..549, so the exponent lies in -280..269.
      lit.append("e").append(std::to_string(static_cast<int>(random() % 550) - 280));
    }
    literals.push_back(lit);
  }
  // Every literal goes into one body as answer q<i+1> in array form, so a single read() covers
  // them all.
  std::string body = R"({"model":"m","answers":{)";
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) body += ',';
    body += "\"q" + std::to_string(i + 1) + R"(":["noul",)" + literals[i] + "]";
  }
  body += "}}";
  auto r = read(body);
  // On refusal the message shows the line and column, which points at the literal that did not
  // read.
  ASSERT_TRUE(r) << r.error().line << ":" << r.error().column;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    SCOPED_TRACE(literals[i]);
    double expected = 0;
    // std::from_chars rounds to the nearest double, so it serves as the reference value.
    std::from_chars(literals[i].data(), literals[i].data() + literals[i].size(), expected);
    const auto* a = r->answers.find(std::string("q").append(std::to_string(i + 1)));
    ASSERT_NE(a, nullptr);
    const double got = *std::get<Noul>(*a).noul;
    // Bit patterns are compared so that "-0" must read as negative zero; == would let it pass as
    // 0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected));
  }
}

// Positions count from 1, and columns count bytes, not characters.
TEST(Response, RefusesWithAPosition) {
  EXPECT_EQ(read("{\n  \"model\": \"m\",\n  \"answers\": [1]\n}").error(), (Refusal{3, 14}));
  EXPECT_EQ(read("{\"model\":\"m\",\n\"answers\":{}} x").error(), (Refusal{2, 15}));
  // The body is 14 bytes long; a missing model only shows at the closing brace, column 14.
  EXPECT_EQ(read("{\"answers\":{}}").error(), (Refusal{1, 14}));
  EXPECT_EQ(read("{\"model\":\n\"ab\xff\",\"answers\":{}}").error(), (Refusal{2, 4}));
  // Where a number too large for a double had to be passed over.
  EXPECT_EQ(read("{\"model\":\"m\",\"x\":1e999,\n\"answers\":{\"q1\":[\"noul\",1e400]}}").error(),
            (Refusal{2, 25}));
  // Nesting: 127 levels are read, 128 are not.
  const std::string deep127 = one(R"({"type":"other","x":)" + std::string(124, '[') +
                                  std::string(124, ']') + "}");
  // one() puts the answer at depth 3 (reply object, answers object, answer object). So 124
  // brackets make 127 levels and 125 brackets make 128.
  const std::string deep128 = one(R"({"type":"other","x":)" + std::string(125, '[') +
                                  std::string(125, ']') + "}");
  EXPECT_TRUE(read(deep127));
  EXPECT_FALSE(read(deep128));
}

// Literals RapidJSON's reader calls too big by their spelling are finite.
TEST(Response, ReadsFiniteLiteralsSpelledTooBig) {
  // A 1 followed by 400 zeros, so the literal is 10^400 by its spelling; with e-400 after it, it
  // reads as exactly 1.
  const std::string ones = std::string("1").append(400, '0');
  auto r = read(R"({"model":"m","x":0e309,"answers":{"q1":{"type":"noul","noul":-0e400},)"
                R"("q2":["noul",)" + ones + "e-400]}}");
  // 0e309 at the top level and -0e400 in an answer are zeros with large exponents, and both must
  // be read rather than refused.
  ASSERT_TRUE(r);
  const double q1 = *std::get<Noul>(*r->answers.find("q1")).noul;
  EXPECT_EQ(q1, 0.0);
  // -0e400 keeps its sign and reads as negative zero.
  EXPECT_TRUE(std::signbit(q1));
  EXPECT_EQ(*std::get<Noul>(*r->answers.find("q2")).noul, 1.0);
  // A broken literal whose digits were already too many stops where the
  // grammar breaks.
  const std::string broken = R"({"model":"m","answers":{"q1":["noul",)" + ones + ".]}}";
  // find(".]") gives the 0-based index of the dot, so +2 is the 1-based column of the `]`. There
  // the fraction, which needs at least one digit, breaks.
  EXPECT_EQ(read(broken).error(), (Refusal{1, broken.find(".]") + 2}));
}

TEST(Response, RefusesLoneSurrogateEscapes) {
  const std::string kCases[] = {
      R"({"model":"\udc00","answers":{}})",
      R"({"model":"m","answers":{"q\udfff":["noul",0.5]}})",
      R"({"model":"m","x":["\udc00"],"answers":{}})",
      // Found in the second reading too, after a literal that had to be tamed.
      R"({"model":"m","x":0e309,"y":"ab\udc00","answers":{}})",
  };
  for (const std::string& body : kCases) {
    SCOPED_TRACE(body);
    auto r = read(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Refusal{1, body.find("\\ud") + 1}));
  }
  // A high escape followed by a low escape forms a pair, and the body is accepted.
  EXPECT_TRUE(read(R"({"model":"\ud83d\ude00","answers":{}})"));
}

// ---- decoding -------------------------------------------------------------

using question::Label;
using question::Labels;
using question::Question;

// Builds a QuestionText by unwrapping make() with value(); the texts used here are fixed single
// letters.
text::QuestionText qtext(std::string_view t) { return text::QuestionText::make(t).value(); }
// Labels carrying only a name; the second field stays empty.
std::vector<Label> named(std::vector<std::string> names) {
  std::vector<Label> out;
  for (std::string& n : names) out.push_back(Label{std::move(n), std::nullopt});
  return out;
}
// The question builders; choose, score and tag go through the Labels factory for their kind and
// unwrap its result.
Question decide() { return question::Decide{qtext("D"), std::nullopt, std::nullopt}; }
Question choose(std::vector<std::string> o) {
  return question::Choose{qtext("C"), Labels::options(named(std::move(o))).value()};
}
Question score(std::vector<std::string> l) {
  return question::Score{qtext("S"), Labels::levels(named(std::move(l))).value()};
}
Question tag(std::vector<std::string> l) {
  return question::Tag{qtext("T"), Labels::tag_labels(named(std::move(l))).value()};
}

// The message of each question's failure, "ok", or the whole-reply failure.
std::vector<std::string> decoded(const std::vector<const Question*>& refs, std::string_view body) {
  // A body that does not read gives {"unreadable"}, a whole-reply failure gives one "whole: "
  // message, and otherwise there is one entry per question in order.
  auto r = read(body);
  if (!r) return {"unreadable"};
  auto d = decode_each(refs, *r);
  if (!d) return {"whole: " + d.error().message()};
  std::vector<std::string> out;
  for (const auto& one : d->results) out.push_back(one ? "ok" : one.error().message());
  return out;
}

// The same through the check that keeps raw spans instead of answers.
std::vector<std::string> checked(const std::vector<const Question*>& refs, std::string_view body) {
  auto c = check(refs, body);
  if (!c) {
    // check() reports an unreadable body as a CheckRefusal of kind Unreadable. It is mapped to the
    // same string so this list can be compared with decoded().
    if (c.error().error.kind() == DecodeError::Kind::Unreadable) return {"unreadable"};
    return {"whole: " + c.error().error.message()};
  }
  std::vector<std::string> out;
  for (const auto& one : c->answers) out.push_back(one ? "ok" : one.error().message());
  return out;
}

// decode_questions is read() then decode_each(), each failed question
// standing as its cause: the same model, usage and answers, or the same
// whole-reply error.
void expect_questions_decode_as_read(const std::vector<const Question*>& refs,
                                     std::string_view body) {
  // For an unreadable body the error must equal DecodeError::unreadable built from read()'s line
  // and column.
  const auto got = decode_questions(refs, body);
  auto r = read(body);
  if (!r) {
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error(), DecodeError::unreadable(r.error().line, r.error().column)) << body;
    return;
  }
  auto d = decode_each(refs, *r);
  if (!d) {
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error(), d.error()) << body;
    return;
  }
  ASSERT_TRUE(got) << body;
  EXPECT_EQ(got->model, d->model);
  EXPECT_EQ(got->usage, r->usage);
  ASSERT_EQ(got->outcomes.size(), d->results.size());
  for (std::size_t i = 0; i < d->results.size(); ++i) {
    const auto& want = d->results[i];
    // A failed question's outcome holds its error's cause, not the whole DecodeError.
    EXPECT_EQ(got->outcomes[i], want ? reply::AnswerOutcome(*want)
                                     : reply::AnswerOutcome(want.error().cause()))
        << body << " question " << i;
  }
}

// Decoding, checking and decoding into a reply must agree on every reply;
// the first is returned.
std::vector<std::string> outcomes(const std::vector<Question>& qs, std::string_view body) {
  // refs point into qs, which stays alive for all three calls below.
  std::vector<const Question*> refs;
  for (const Question& q : qs) refs.push_back(&q);
  auto full = decoded(refs, body);
  // check() must give the same messages; decode_questions is compared against read() and
  // decode_each() in the next call.
  EXPECT_EQ(checked(refs, body), full) << body;
  expect_questions_decode_as_read(refs, body);
  return full;
}

struct DecodeCase {
  std::string_view name;
  std::vector<Question> questions;
  std::string body;
  std::vector<std::string> expected;
};

// A sound decide answer and a sound answer to a two-option a/b choice. They fill the other wire
// questions so that only the case's answer fails.
const std::string kSoundNoul = R"({"type":"noul","noul":0.5})";
const std::string kSoundChoice = R"({"type":"choice","probabilities":{"a":0.5,"b":0.5}})";
// Messages shared by several cases. The whole-reply one carries the "whole: " prefix that
// decoded() adds.
constexpr std::string_view kUnexpectedName = "whole: the response carries an unexpected answer name";
constexpr std::string_view kMissingP = "the answer to question `q1` leaves an option or a level without a probability";
constexpr std::string_view kRange = "the answer to question `q1` holds a probability outside zero to one";
constexpr std::string_view kShape = "the answer to question `q1` is not the shape the question asked for";

// A body that does not read, a reply that fails whole, and replies that
// decode, in object and array form: decode_questions agrees with read().
TEST(Decode, DecodesQuestionsAsItReads) {
  // q1 is the decide question and q2 the choice.
  const std::vector<Question> qs = {decide(), choose({"a", "b"})};
  const std::vector<const Question*> refs = {&qs[0], &qs[1]};
  // Bad JSON, an empty array form, a missing answers member, a repeated answer name, a repeated
  // probability key, an answer array that is too long, and two replies that read: one with usage
  // and its answers out of order, one with an unknown type.
  const std::string bodies[] = {
      "{",
      "[]",
      R"({"model":"m"})",
      R"({"model":"m","answers":{"q1":{"type":"noul","noul":0.5},"q1":{"type":"noul"}}})",
      one(R"({"type":"choice","probabilities":{"a":0.5,"a":0.5}})"),
      one(R"(["noul",0.5,1])"),
      R"({"model":"m","usage":[1,2],"answers":{"q2":["choice",{"b":0.25,"a":0.75},0.5],"q1":["noul",0.5]}})",
      R"(["m", {"q1": ["noul", 0.5], "q2": {"type":"x"}}])",
  };
  for (const std::string& body : bodies) expect_questions_decode_as_read(refs, body);
}

TEST(Decode, ChecksTheReplyThenEachAnswer) {
  // When every question fails, the whole reply fails with the first question's message. That is
  // why most cases add a second, sound question, which keeps a single failure per question.
  const DecodeCase cases[] = {
      {"blank model", {decide()}, R"({"model":"  ","answers":{"q1":)" + kSoundNoul + "}}",
       {"whole: the response names no model"}},
      {"a third answer", {decide(), choose({"a", "b"})},
       reply(R"({"q1":)" + kSoundNoul + R"(,"q2":)" + kSoundChoice + R"(,"q3":)" + kSoundNoul + "}"),
       {std::string(kUnexpectedName)}},
      {"q01", {decide(), choose({"a", "b"})},
       reply(R"({"q01":)" + kSoundNoul + R"(,"q2":)" + kSoundChoice + "}"), {std::string(kUnexpectedName)}},
      {"an extra member x", {decide(), choose({"a", "b"})},
       reply(R"({"q1":)" + kSoundNoul + R"(,"q2":)" + kSoundChoice + R"(,"x":{"type":"x"}})"),
       {std::string(kUnexpectedName)}},
      {"only q2", {decide(), choose({"a", "b"})}, reply(R"({"q2":)" + kSoundChoice + "}"),
       {"the response carries no answer for question `q1`", "ok"}},
      {"both fail", {decide(), choose({"a", "b"})}, reply("{}"),
       {"whole: the response carries no answer for question `q1`"}},
      {"decide answered as choice", {decide()}, one(R"({"type":"choice","probabilities":{"yes":1}})"),
       {"whole: " + std::string(kShape)}},
      {"decide without probability", {decide(), decide()}, reply(R"({"q1":{"type":"noul"},"q2":)" + kSoundNoul + "}"),
       {std::string(kMissingP), "ok"}},
      {"decide 1.5", {decide(), decide()}, reply(R"({"q1":{"type":"noul","noul":1.5},"q2":)" + kSoundNoul + "}"),
       {std::string(kRange), "ok"}},
      {"decide -0.0001", {decide(), decide()}, reply(R"({"q1":{"type":"noul","noul":-0.0001},"q2":)" + kSoundNoul + "}"),
       {std::string(kRange), "ok"}},
      {"decide 0 and 1", {decide(), decide()}, reply(R"({"q1":{"type":"noul","noul":0},"q2":["noul",1]})"),
       {"ok", "ok"}},
      {"tag names its failing label", {decide(), tag({"x", "y", "z"})},
       reply(R"({"q1":)" + kSoundNoul + R"(,"q2":)" + kSoundNoul + R"(,"q3":)" + kSoundChoice + "}"),
       {"ok", "the answer to question `q3` is not the shape the question asked for"}},
      {"score keyed by level numbers", {score({"lo", "mid", "hi"})},
       one(R"({"type":"score","probabilities":{"0":0.2,"1":0.3,"2":0.5}})"), {"ok"}},
      {"score with 00", {score({"lo", "mid", "hi"}), decide()},
       reply(R"({"q1":{"type":"score","probabilities":{"00":0.2,"1":0.3,"2":0.5}},"q2":)" + kSoundNoul + "}"),
       {std::string(kMissingP), "ok"}},
      {"score with an extra level", {score({"lo", "mid", "hi"}), decide()},
       reply(R"({"q1":{"type":"score","probabilities":{"0":0.2,"1":0.3,"2":0.5,"3":0}},"q2":)" + kSoundNoul + "}"),
       {"the answer to question `q1` has a probability for an option or level the question did not send", "ok"}},
      {"score answered as choice", {score({"lo", "hi"}), decide()},
       reply(R"({"q1":{"type":"choice","probabilities":{"0":0.5,"1":0.5}},"q2":)" + kSoundNoul + "}"),
       {std::string(kShape), "ok"}},
      {"choice within tolerance", {choose({"a", "b"})}, one(R"({"type":"choice","probabilities":{"a":0.51,"b":0.5}})"),
       {"ok"}},
      {"choice past tolerance", {choose({"a", "b"}), decide()},
       reply(R"({"q1":{"type":"choice","probabilities":{"a":0.5,"b":0.52}},"q2":)" + kSoundNoul + "}"),
       {"the answer to question `q1` has probability total 1.02, member count 2, and tolerance 0.01; the total differs from one by more than the tolerance", "ok"}},
      {"choice total 0.9", {choose({"a", "b"}), decide()},
       reply(R"({"q1":{"type":"choice","probabilities":{"b":0.6,"a":0.3}},"q2":)" + kSoundNoul + "}"),
       {"the answer to question `q1` has probability total 0.8999999999999999, member count 2, and tolerance 0.01; the total differs from one by more than the tolerance", "ok"}},
      {"choice total 2", {choose({"a", "b"}), decide()},
       reply(R"({"q1":{"type":"choice","probabilities":{"a":1,"b":1}},"q2":)" + kSoundNoul + "}"),
       {"the answer to question `q1` has probability total 2, member count 2, and tolerance 0.01; the total differs from one by more than the tolerance", "ok"}},
      {"range before unexpected", {choose({"a", "b"}), decide()},
       reply(R"({"q1":{"type":"choice","probabilities":{"a":2,"b":-1,"c":0}},"q2":)" + kSoundNoul + "}"),
       {std::string(kRange), "ok"}},
      {"missing before unexpected", {choose({"a", "b"}), decide()},
       reply(R"({"q1":{"type":"choice","probabilities":{"a":0.5,"c":7}},"q2":)" + kSoundNoul + "}"),
       {std::string(kMissingP), "ok"}},
      {"no probabilities", {choose({"a", "b"}), decide()},
       reply(R"({"q1":{"type":"choice","confidence":0.5},"q2":)" + kSoundNoul + "}"),
       {std::string(kMissingP), "ok"}},
      {"confidence 1.2", {choose({"a", "b"}), decide()},
       reply(R"({"q1":{"type":"choice","probabilities":{"a":0.5,"b":0.5},"confidence":1.2},"q2":)" + kSoundNoul + "}"),
       {std::string(kRange), "ok"}},
      {"confidence null", {choose({"a", "b"})},
       one(R"({"type":"choice","probabilities":{"a":0.5,"b":0.5},"confidence":null})"), {"ok"}},
      {"members in another order", {choose({"a", "b", "c"})},
       one(R"({"type":"choice","probabilities":{"c":0.2,"a":0.5,"b":0.3}})"), {"ok"}},
      {"no questions, no answers", {}, reply("{}"), {}},
  };
  // Worked cases: score keys must match level indices exactly, so "00" leaves level 0 missing. A
  // tag of x, y, z after a decide takes q2 to q4 and reports q3, its first failing label. 0.6 +
  // 0.3 sums to 0.8999999999999999 in doubles. A range fault comes before a missing key, and both
  // come before an unexpected key.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomes(c.questions, c.body), c.expected);
  }
}

TEST(Decode, AcceptsTotalsAtTheToleranceEdge) {
  // Two options: the tolerance is 0.01 + 2 * 2^-52. The totals here are
  // exact sums in double arithmetic.
  const double tol = 0.01 + 2 * 0x1p-52;
  const std::vector<Question> qs = {choose({"a", "b"}), decide()};
  // %.17g writes each double so that it reads back as exactly the value passed.
  const auto body = [&](double a, double b) {
    char buf[200];
    std::snprintf(buf, sizeof buf, R"({"q1":{"type":"choice","probabilities":{"a":%.17g,"b":%.17g}},"q2":%s})",
                  a, b, kSoundNoul.c_str());
    return reply(buf);
  };
  // The largest total the rule accepts, and the next double above it.
  double edge = 1.0 + tol;
  while (!(std::fabs(edge - 1.0) <= tol)) edge = std::nextafter(edge, 0.0);
  // past is the next double above the largest accepted total, so the rule must refuse it.
  const double past = std::nextafter(edge, 2.0);
  ASSERT_FALSE(std::fabs(past - 1.0) <= tol);
  // Only q1's message is checked; q2 is sound, so a failure of q1 shows per question rather than
  // for the whole reply.
  EXPECT_EQ(outcomes(qs, body(0.5, edge - 0.5))[0], "ok");
  EXPECT_NE(outcomes(qs, body(0.5, past - 0.5))[0], "ok");
  // And below one.
  double low = 1.0 - tol;
  while (!(std::fabs(low - 1.0) <= tol)) low = std::nextafter(low, 2.0);
  // low is the smallest accepted total below one, and the next double down must be refused.
  EXPECT_EQ(outcomes(qs, body(0.25, low - 0.25))[0], "ok");
  EXPECT_NE(outcomes(qs, body(0.25, std::nextafter(low, 0.0) - 0.25))[0], "ok");
  // With three options the tolerance grows by one more 2^-52.
  const std::vector<Question> three = {choose({"a", "b", "c"}), decide()};
  char buf[200];
  std::snprintf(buf, sizeof buf,
                R"({"q1":{"type":"choice","probabilities":{"a":0.5,"b":%.17g,"c":0}},"q2":%s})",
                past - 0.5, kSoundNoul.c_str());
  // past, refused with two options, fits the three-option tolerance, so the same total with c at 0
  // is accepted.
  ASSERT_TRUE(std::fabs(past - 1.0) <= 0.01 + 3 * 0x1p-52);
  EXPECT_EQ(outcomes(three, reply(buf))[0], "ok");
}

TEST(Decode, BuildsAnswers) {
  // Wire names: the score is q1, the tag's x and y are q2 and q3, and the choice is q4, which the
  // reply leaves out.
  const std::vector<Question> qs = {score({"lo", "mid", "hi"}), tag({"x", "y"}), choose({"a", "b"})};
  std::vector<const Question*> refs;
  for (const Question& q : qs) refs.push_back(&q);
  auto d = decode_questions(
      refs, R"({"model":"m","usage":[3,4],"answers":{"q1":{"type":"score","probabilities":{"2":0.5,"1":0.3,"0":0.2},"confidence":0.7},"q2":["noul",0.9],"q3":["noul",0.1]}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, "m");
  EXPECT_EQ(d->usage, (ResponseUsage{3, 4}));
  ASSERT_EQ(d->outcomes.size(), 3u);
  // The level comes out as "hi", whose key is "2" with probability 0.5. The distribution follows
  // the question's level order even though the reply listed "2" first.
  const auto& s = std::get<answer::Score>(d->outcomes[0].answer()->shape());
  EXPECT_EQ(s.level, "hi");
  ASSERT_EQ(s.distribution.entries().size(), 3u);
  EXPECT_EQ(s.distribution.entries()[0], (answer::Entry{"lo", 0.2}));
  EXPECT_EQ(s.confidence, 0.7);
  const auto& t = std::get<answer::Tag>(d->outcomes[1].answer()->shape());
  // Each tag label takes the noul probability of its own wire answer, in label order.
  EXPECT_EQ(t.labels, (std::vector<answer::Entry>{{"x", 0.9}, {"y", 0.1}}));
  // The choice has no answer at q4, so it gets a per-question MissingAnswer while the reply as a
  // whole still decodes.
  EXPECT_EQ(d->outcomes[2].cause(), reply::BackendFailureCause::MissingAnswer);

  auto bad = decode_questions(refs, "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the response is not a vantoline response: the JSON at line 1 column 2 is not one");
}

}  // namespace
}  // namespace velquorin::core::adapters::vantoline::response
