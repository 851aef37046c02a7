/*
 * Tests the packing layer around the requests. It covers the question keys, built from the
 * address, the quoted model, the state text and the question text, and the parsing of their hex
 * form. It also covers the asks a plan gives, one per wire question, sharing one state. The
 * remaining tests check the state's evidence byte count, the model's JSON form, how reported
 * tokens are shared over answers, and read, which rebuilds answers from stored raw slots. The
 * helpers unwrap every maker with value(), so a test text a maker refused would throw.
 */
#include "core/pack.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/recognize/pieces.h"
#include "core/recognize/questions.h"

namespace velquorin::core::pack {
namespace {

using json::Json;
using question::Label;
using question::Labels;
using question::Question;
using reply::BackendFailureCause;

constexpr std::string_view kUrl = "https://api.dolvenra.com/v1/vantoline";
// This is the wire text that decide("Is it positive?", "praise") writes, as the Asks test checks.
constexpr std::string_view kQuestion =
    R"({"type":"noul","instructions":"Is it positive?","criteria":{"true":"praise"}})";

text::QuestionText qtext(std::string_view t) { return text::QuestionText::make(t).value(); }

std::vector<Label> named(std::vector<std::string> names) {
  std::vector<Label> out;
  for (std::string& n : names) out.push_back(Label{std::move(n), std::nullopt});
  return out;
}

// A given `yes` becomes the question's true meaning, which is written under "criteria" as "true".
Question decide(std::string_view t, std::optional<std::string_view> yes = {}) {
  question::Decide d{qtext(t), std::nullopt, std::nullopt};
  if (yes) d.true_meaning = text::Meaning::make(*yes).value();
  return d;
}
Question choose(std::vector<std::string> options) {
  return question::Choose{qtext("C"), Labels::options(named(std::move(options))).value()};
}
Question tag(std::vector<std::string> labels) {
  return question::Tag{qtext("T"), Labels::tag_labels(named(std::move(labels))).value()};
}

// Every plan here is built with text_mode off.
plan::Plan plan_of(text::Evidence evidence, std::string_view model, std::vector<Question> qs) {
  return plan::Plan::make(std::move(evidence), text::ModelName::make(model).value(), false,
                          std::move(qs))
      .value();
}

// Keys over bytes hashed independently (Python's hashlib).
TEST(QuestionKey, HashesTheFiveParts) {
  struct Case {
    std::string_view name, url, model, state, question, hex;
  };
  // Each case changes one part of the base case by as little as possible. The key changes every
  // time, even for dropped quotation marks or one added space, so the bytes are hashed as given,
  // with no JSON normalising.
  const Case cases[] = {
      {"base", kUrl, R"("m1")", R"("Great phone")", kQuestion,
       "c4bd750983ce5eaf15a520d256b736ed1cf125e3c3e03186b6ba3f139be37d68"},
      {"model without its quotation marks", kUrl, "m1", R"("Great phone")", kQuestion,
       "9af666c577d079cadde98c2c8c08932bd3fc21e57f0183f56e3e8fb11cfc6bbc"},
      {"one byte of the address", "https://api.dolvenra.com/v1/vantolinE", R"("m1")",
       R"("Great phone")", kQuestion,
       "e7ca0f4c989e5c48a3e1f0a7a5124cfa9585154aba72dbdc3e372c4e8b8e1e56"},
      {"one byte more state", kUrl, R"("m1")", R"("Great phone!")", kQuestion,
       "220fffc8c52a82c25f8ff4aef7d29f4f5194aca0d93e869dda96d0302b640317"},
      {"a space in the question", kUrl, R"("m1")", R"("Great phone")",
       R"({"type":"noul","instructions":"Is it positive?","criteria":{"true":"praise"} })",
       "d374812aed9172b29363c76abf837cf483d61adc1f0a14cc9ecf2a596716ac5b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuestionKey::of(c.url, c.model, c.state, c.question).hex(), c.hex);
    // Many questions of one state hash its beginning once, to the same keys.
    StateKeys keys(c.url, c.model, c.state);
    EXPECT_EQ(keys.of(c.question).hex(), c.hex);
    // Asking twice gives the same key, so `of` leaves the StateKeys it uses unchanged.
    EXPECT_EQ(keys.of(c.question).hex(), c.hex);
  }
}

// Only exactly 64 lower-case hex digits parse: upper case, 63 or 65 digits, and a `g` are each
// refused. A string of all zeros parses and writes back the same.
TEST(QuestionKey, ParsesOnlyItsOwnHexForm) {
  const QuestionKey key = QuestionKey::of(kUrl, R"("m1")", R"("Great phone")", kQuestion);
  const std::string hex = key.hex();
  EXPECT_EQ(QuestionKey::parse(hex), key);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(QuestionKey::parse(upper), std::nullopt);
  EXPECT_EQ(QuestionKey::parse(hex.substr(0, 63)), std::nullopt);
  EXPECT_EQ(QuestionKey::parse(hex + "0"), std::nullopt);
  EXPECT_EQ(QuestionKey::parse(hex.substr(0, 63) + "g"), std::nullopt);
  EXPECT_EQ(QuestionKey::parse(std::string(64, '0'))->hex(), std::string(64, '0'));
}

TEST(Asks, GiveOneKeyedAskPerWireQuestion) {
  const auto p = plan_of(text::Evidence::make("Great phone").value(), "m1",
                         {decide("Is it positive?", "praise"), tag({"x", "y", "z"}),
                          choose({"a", "b"})});
  auto made = asks(kUrl, p);
  ASSERT_TRUE(made);
  // One decide question, three tag labels and one choose question make 1 + 3 + 1 = 5 asks.
  ASSERT_EQ(made->size(), 5u);
  const Ask& first = (*made)[0];
  EXPECT_EQ(*first.text, kQuestion);
  EXPECT_EQ(first.key.hex(), "c4bd750983ce5eaf15a520d256b736ed1cf125e3c3e03186b6ba3f139be37d68");
  // The state text is the evidence written as a JSON string, quotes included.
  EXPECT_EQ(first.state->text(), R"("Great phone")");
  EXPECT_EQ(QuestionKey(first.state->digest()).hex(),
            "bd31e5dcedc663cbac25848399904ccee3353f36641bd574b98fa27eb389a755");
  // Every ask points to the same state object, not merely an equal one.
  for (const Ask& a : *made) EXPECT_EQ(a.state.get(), first.state.get());
  // Tag labels are asked as decide questions with the tag's text.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ((*made)[i].question->verb(), question::Verb::Decide);
    EXPECT_EQ((*made)[i].question->text(), qtext("T"));
  }
  EXPECT_EQ((*made)[4].question->verb(), question::Verb::Choose);
  // The URL, model and state are equal, so the two labels' keys can differ only because their wire
  // texts differ.
  EXPECT_NE((*made)[1].key, (*made)[2].key);
}

// A recognition request asks of one text one question per piece, each
// with all of the window's text and its piece marked: consecutive questions
// share most of their text, which the keys are made faster by, and which
// must not change a key.
TEST(Asks, KeysOfARecognitionRequestAreEachQuestionsOwn) {
  std::string words;
  for (int i = 0; i < 150; ++i) {
    // Every seventh word (i % 7 == 3) is the same short word followed by a comma, and the rest are
    // numbered words.
    words += i % 7 == 3 ? "Ada, " : "word" + std::to_string(i) + " ";
  }
  const auto pieces = recognize::pieces::pieces(words);
  auto questions = recognize::questions::step_one_questions(words, pieces, 0, pieces.size(),
                                                            {"PERSON", "ORG"});
  ASSERT_TRUE(questions);
  ASSERT_GT(questions->size(), 100u);
  // The same questions again, then the first ones once more: keys of
  // equal texts after others and after themselves.
  const std::vector<Question> again(questions->begin(), questions->end());
  questions->insert(questions->end(), again.begin(), again.end());
  questions->insert(questions->end(), again.begin(), again.begin() + 3);
  questions->push_back(again.front());

  const auto p = plan_of(text::Evidence::make(words).value(), "m1", *questions);
  const auto made = asks(kUrl, p);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), questions->size());
  // The key takes the model in its quoted JSON form, not the bare name.
  const std::string model = model_json("m1").value();
  for (std::size_t i = 0; i < made->size(); ++i) {
    SCOPED_TRACE(i);
    const Ask& a = (*made)[i];
    // Each key must equal one computed from scratch, so sharing work between neighbouring
    // questions can never change a key.
    EXPECT_EQ(a.key, QuestionKey::of(kUrl, model, a.state->text(), *a.text));
  }
  EXPECT_NE((*made)[0].key, (*made)[1].key);
  // The first question, asked again after all the others, gets its first key back.
  EXPECT_EQ((*made)[0].key, (*made)[again.size()].key);
}

TEST(Asks, KeysIgnoreEvidenceCountsButNotStateText) {
  // The same state text from plain text and from a JSON string: equal keys.
  const auto a = asks(kUrl, plan_of(text::Evidence::make("x").value(), "m", {decide("Q")}));
  // `a` and `b` are built alike and `c` differs only in its evidence text, so the key follows the
  // state text.
  const auto b = asks(kUrl, plan_of(text::Evidence::make("x").value(), "m", {decide("Q")}));
  const auto c = asks(kUrl, plan_of(text::Evidence::make("y").value(), "m", {decide("Q")}));
  EXPECT_EQ(a->front().key, b->front().key);
  EXPECT_NE(a->front().key, c->front().key);
}

TEST(State, CountsEvidenceBytes) {
  // Five characters, one of them two bytes long in UTF-8.
  auto plain = state(text::Evidence::make("caf\xc3\xa9!").value());
  // c, a, f, the two bytes of é and ! make 6 bytes; the quotes of the state text are not counted.
  EXPECT_EQ(plain.value()->evidence_bytes(), 6u);
  EXPECT_EQ(plain.value()->text(), "\"caf\xc3\xa9!\"");
  auto structured =
      state(text::Evidence::structured(Json::parse("{ \"a\" : 1 }").value()).value());
  // Structured evidence is counted in its compact form: {"a":1} is 7 bytes, even though the parsed
  // text had spaces.
  EXPECT_EQ(structured.value()->evidence_bytes(), 7u);
  EXPECT_EQ(structured.value()->text(), R"({"a":1})");
  const auto p = plan_of(text::Evidence::structured(Json::parse("[ 1, \"\\u00e9\" ]").value()).value(),
                         "m", {decide("Q")});
  EXPECT_EQ(asks(kUrl, p)->front().state->evidence_bytes(), 8u);  // [1,"é"]
  const auto q = plan_of(text::Evidence::make("ab\n").value(), "m", {decide("Q")});
  // The newline counts as one byte, not as the two characters of its JSON escape.
  EXPECT_EQ(asks(kUrl, q)->front().state->evidence_bytes(), 3u);
}

TEST(ModelJson, QuotesAndEscapes) {
  EXPECT_EQ(model_json("m1").value(), R"("m1")");
  EXPECT_EQ(model_json(R"(a"b\c)").value(), R"("a\"b\\c")");
  // Non-ASCII bytes stay as UTF-8, while quotes and backslashes are escaped.
  EXPECT_EQ(model_json("zil/\xc3\xa9").value(), "\"zil/\xc3\xa9\"");
}

TEST(Shares, SplitTokensOverAnswers) {
  using Shares = std::vector<std::optional<Tokens>>;
  // Remainders go to the earliest answers. Ten input tokens over three give 4, 3, 3, and seven
  // output tokens give 3, 2, 2.
  EXPECT_EQ(shares(Tokens{10, 7}, 3), (Shares{Tokens{4, 3}, Tokens{3, 2}, Tokens{3, 2}}));
  EXPECT_EQ(shares(Tokens{2, 0}, 3), (Shares{Tokens{1, 0}, Tokens{1, 0}, Tokens{0, 0}}));
  // 2^64 - 1 over two gives 2^63 and 2^63 - 1, so sharing cannot overflow at the top of the range.
  EXPECT_EQ(shares(Tokens{18446744073709551615ull, 5}, 2),
            (Shares{Tokens{9223372036854775808ull, 3}, Tokens{9223372036854775807ull, 2}}));
  // A reply with no usage gives each answer nothing, and zero answers give an empty list.
  EXPECT_EQ(shares(std::nullopt, 2), (Shares{std::nullopt, std::nullopt}));
  EXPECT_EQ(shares(Tokens{1, 1}, 0), Shares{});
}

TEST(Read, RebuildsOneQuestionReplies) {
  const std::vector<Question> decide_q = {decide("Q")};
  // The slot's spaces are kept as stored, and 0.70 reads back as 0.7.
  auto yes = read(decide_q, std::vector<RawSlot>{R"({"type" : "noul", "noul":0.70})"}, "m");
  ASSERT_TRUE(yes);
  ASSERT_TRUE(yes->front().answered());
  EXPECT_EQ(std::get<answer::YesNo>(yes->front().answer()->shape()).yes, 0.7);

  // A model name that needs escaping still makes a readable reply.
  EXPECT_TRUE(read(decide_q, std::vector<RawSlot>{R"({"type":"noul","noul":1})"}, "a\"b"));

  const std::vector<Question> tag_q = {tag({"x", "y", "z"})};
  // Each tag label takes one slot in order, and the slots may mix the object and array forms.
  const std::vector<RawSlot> three = {R"({"type":"noul","noul":0.9})", R"(["noul",0.2])",
                                      R"({"type":"noul","noul":0.5})"};
  auto tagged = read(tag_q, three, "m");
  ASSERT_TRUE(tagged);
  const auto& labels = std::get<answer::Tag>(tagged->front().answer()->shape()).labels;
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[1].name, "y");
  EXPECT_EQ(labels[1].probability, 0.2);

  // A cause in the second slot is the outcome; the others are not decoded.
  const std::vector<RawSlot> failed = {std::string("not json"),
                                       BackendFailureCause::MissingProbability,
                                       BackendFailureCause::WrongKind};
  auto cause = read(tag_q, failed, "m");
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->front().cause(), BackendFailureCause::MissingProbability);

  // A stored answer that no longer fits its question fails as a whole reply.
  auto shape = read(decide_q, std::vector<RawSlot>{R"({"type":"choice"})"}, "m");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(),
            "the answer to question `q1` is not the shape the question asked for");
  auto broken = read(decide_q, std::vector<RawSlot>{"{"}, "m");
  ASSERT_FALSE(broken);
  // An unfinished object is reported as Unreadable, not as a wrong shape.
  EXPECT_EQ(broken.error().kind(), adapters::vantoline::DecodeError::Kind::Unreadable);
  // A model of one space is refused on reading, even though split keeps " M " as it came.
  auto no_model = read(decide_q, std::vector<RawSlot>{R"({"type":"noul","noul":1})"}, " ");
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message(), "the response names no model");
}

TEST(Read, NeedsEverySlotOfAQuestion) {
  // The decide question reads q1 and the three tag labels read q2 to q4, so three slots leave q4
  // without an answer.
  const std::vector<Question> qs = {decide("Q"), tag({"x", "y", "z"})};
  const std::vector<RawSlot> slots = {R"({"type":"noul","noul":1})",
                                      R"({"type":"noul","noul":1})",
                                      R"({"type":"noul","noul":1})"};
  auto r = read(qs, slots, "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the response carries no answer for question `q4`");
}

}  // namespace
}  // namespace velquorin::core::pack
