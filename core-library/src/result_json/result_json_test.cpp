/*
 * Tests the result document writer by parsing its output back and checking member order, member
 * values, the exact compact text and the digest named in meta. judged builds a Judgment from a
 * hand-filled Answered whose model, usage and request count are the ones the expected meta shows.
 * Because the tests compare against literal JSON, any change to member order or spelling in the
 * writer shows up here.
 */
#include "result_json/result_json.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/digest.h"
#include "core/json.h"
#include "core/render.h"

namespace velquorin::result_json {
namespace {

using core::answer::Answer;
using core::threshold::Threshold;

// A Decide question with no extra options; the whole-document test expects it to be written as
// just a verb and a text.
core::question::Question decide(std::string_view text) {
  return core::question::Decide{*core::text::QuestionText::make(text), std::nullopt, std::nullopt};
}

// These fields surface in meta: model "m-1", 3 input and 1 output token, and 1 request sent;
// cached keeps its default of false. Judgment::make is dereferenced unchecked, so answer and
// threshold must be ones it accepts.
engine::facade::Judgment judged(const Answer& answer, const std::optional<Threshold>& threshold) {
  engine::facade::Answered a;
  a.reply.outcomes.push_back(answer);
  a.reply.model = "m-1";
  a.reply.usage = {{3, 1}};
  a.key = std::string(64, 'a');
  a.requests = 1;
  return *engine::facade::Judgment::make(std::move(a), answer, threshold);
}

// The order check depends on as_object keeping the members in the order the parser met them.
std::vector<std::string> names_of(const core::json::Json& object) {
  std::vector<std::string> names;
  for (const auto& m : object.as_object()) names.push_back(m.first);
  return names;
}

TEST(ResultJson, WritesItsMembersInOrder) {
  const auto text = *core::text::Evidence::make("a record");
  const auto record = *core::text::Evidence::structured(*core::json::Json::parse(R"({"b":1,"a":2})"));
  struct Case {
    std::string_view name;
    const core::text::Evidence* input;
    std::optional<Threshold> threshold;
    std::string_view input_json;      // empty: no input member
    std::string_view threshold_json;  // the threshold member's text
    std::string_view value_json;
  };
  // The three cases cover nothing optional, a text record with a cut written as a bare number, and
  // a JSON record with a band written as a "low:high" string. The JSON record also keeps its own
  // member order, b before a.
  const Case cases[] = {
      {"no input, no threshold", nullptr, std::nullopt, "", "null", "true"},
      {"a text record", &text, *Threshold::cut(0.8), R"("a record")", "0.8", "false"},
      {"a JSON record as itself", &record, *Threshold::band(0.3, 0.7), R"({"b":1,"a":2})",
       R"("0.3:0.7")", "true"},
  };
  const auto question = decide("Is it?");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judgment = judged(Answer::yes_no(0.75), c.threshold);
    auto written = decision(result_json::Run{.url = "https://b.example/"}, judgment, question, c.threshold,
                            judgment.value, c.input, {std::string(64, 'a')});
    ASSERT_TRUE(written.has_value());
    auto doc = core::json::Json::parse(written->document);
    ASSERT_TRUE(doc.has_value());
    std::vector<std::string> expected{"schema", "value", "input", "question", "answer",
                                      "threshold", "meta"};
    // Index 2 is "input", which the first case does not write.
    if (c.input_json.empty()) expected.erase(expected.begin() + 2);
    EXPECT_EQ(names_of(*doc), expected);
    EXPECT_EQ(*core::render::json_line(*doc->member("value")), c.value_json);
    EXPECT_EQ(*core::render::json_line(*doc->member("threshold")), c.threshold_json);
    if (!c.input_json.empty()) {
      EXPECT_EQ(*core::render::json_line(*doc->member("input")), c.input_json);
    }
  }
}

TEST(ResultJson, WritesTheWholeDocument) {
  const auto question = decide("Is it?");
  const auto judgment = judged(Answer::yes_no(0.75), std::nullopt);
  auto written = decision(result_json::Run{.url = "https://b.example/"}, judgment, question, std::nullopt,
                          judgment.value, nullptr, {"r1"});
  ASSERT_TRUE(written.has_value());
  // Computed separately with no threshold and no profile, the same inputs that decision uses, so
  // the returned digest must equal it.
  const std::string digest =
      *core::digest::question_sha256_with_profile(question, std::nullopt, std::nullopt);
  EXPECT_EQ(written->question_sha256, digest);
  // The expected text is compact with no spaces. It has no input member, a null threshold and a
  // meta whose requests list is ["r1"] as given. There is no attempts member, because decision
  // passes none.
  EXPECT_EQ(written->document,
            R"({"schema":"velquorin.result/1","value":true,"question":{"verb":"decide","text":"Is it?"},)"
            R"("answer":{"kind":"yes_no","probability":0.75},"threshold":null,)"
            R"("meta":{"tool":"velquorin 0.1.2","question_sha256":")" +
                digest +
                R"(","url":"https://b.example/","model":"m-1","usage":{"input_tokens":3,"output_tokens":1},)"
                R"("requests_sent":1,"cached":false,"requests":["r1"],"failed_questions":0}})");
}

// Naming the profile "tuned" must change the digest. decision_with_requests with the same
// arguments must also produce the same document, byte for byte.
TEST(ResultJson, TheReturnedDigestIsTheOneMetaNames) {
  const auto question = decide("Is it?");
  const auto threshold = Threshold::band(0.2, 0.6);
  const auto judgment = judged(Answer::yes_no(0.4), *threshold);
  result_json::Run run{.url = "https://b.example/",
          .profile = *core::backend_profile::ProfileName::make("tuned")};
  auto written = decision(run, judgment, question, *threshold, judgment.value, nullptr, {});
  ASSERT_TRUE(written.has_value());
  auto doc = *core::json::Json::parse(written->document);
  EXPECT_EQ(doc.member("meta")->member("question_sha256")->as_string(), written->question_sha256);
  EXPECT_EQ(written->question_sha256,
            *core::digest::question_sha256_with_profile(question, *threshold, "tuned"));
  // The profile is part of the digest.
  EXPECT_NE(written->question_sha256,
            *core::digest::question_sha256_with_profile(question, *threshold, std::nullopt));
  EXPECT_EQ(decision_with_requests(run, judgment, question, *threshold, judgment.value, nullptr, {}),
            written->document);
}

// The given digest "given" is written as is, not recomputed. An empty attempts vector leaves
// meta.attempts out, and one attempt gives an array of one.
TEST(ResultJson, WithADigestListsTheAttempts) {
  const auto question = decide("Is it?");
  const auto judgment = judged(Answer::yes_no(0.4), std::nullopt);
  const result_json::Run run{.url = "https://b.example/"};
  auto none = decision_with_digest(run, judgment, question, std::nullopt, judgment.value, nullptr,
                                   {}, "given", {});
  ASSERT_TRUE(none.has_value());
  auto doc = *core::json::Json::parse(*none);
  EXPECT_EQ(doc.member("meta")->member("question_sha256")->as_string(), "given");
  EXPECT_EQ(doc.member("meta")->member("attempts"), nullptr);
  core::result::attempt::AttemptObservation attempt{.ordinal = 1, .request_sha256 = "x"};
  auto one = decision_with_digest(run, judgment, question, std::nullopt, judgment.value, nullptr,
                                  {}, "given", {attempt});
  ASSERT_TRUE(one.has_value());
  doc = *core::json::Json::parse(*one);
  ASSERT_NE(doc.member("meta")->member("attempts"), nullptr);
  EXPECT_EQ(doc.member("meta")->member("attempts")->as_array().size(), 1u);
}

}  // namespace
}  // namespace velquorin::result_json
