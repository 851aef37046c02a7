/*
 * Checks reading and writing the batch setting, BatchError's sentences and quoted_plan_of. The
 * setting test parses each JSON literal, reads it with Setting::of_json and writes any accepted
 * setting back with render::json_line to show it round-trips. The quoted-plan tests build
 * questions with decide and one shared model. They check the rewritten question texts, which
 * fields survive, which evidence the plan carries, when a JSON question turns quoting off, and how
 * a profile's evidence limit refuses a record.
 */
#include "core/batch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/render.h"

namespace velquorin::core::batch {
namespace {

// Only "max" spelled exactly and integer literals from 1 to 2^64−1 are accepted, and each accepted
// one writes back to its own text.
TEST(Batch, SettingAcceptsMaxAndWholeNumbersFromOne) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> written;  // nothing: refused
  };
  const Case cases[] = {
      {R"("max")", R"("max")"},
      {"1", "1"},
      {"12", "12"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("Max")", std::nullopt},
      {R"(" max")", std::nullopt},
      {R"("MAX")", std::nullopt},
      {R"("8")", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"12.0", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"n":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::Json::parse(c.json);
    ASSERT_TRUE(value);
    auto setting = Setting::of_json(*value);
    ASSERT_EQ(setting.has_value(), c.written.has_value());
    if (setting) {
      EXPECT_EQ(*render::json_line(*setting), *c.written);
    }
  }
}

TEST(Batch, ErrorTexts) {
  using backend_profile::ProfileLimitKind;
  // The ProfileLimit sentence is fixed: it names neither the profile nor the numbers it holds.
  EXPECT_EQ((BatchError{BatchError::ProfileLimit{"p", 10, 11, ProfileLimitKind::EvidenceBytes}})
                .message(),
            "a request passes a profile limit");
  EXPECT_EQ(BatchError{BatchError::JsonBesideContext{}}.message(),
            "a question written as JSON cannot quote a record beside a context");
  EXPECT_EQ((BatchError{BatchError::ContextOverLimit{4096, 5000, ProfileLimitKind::RequestBytes}})
                .message(),
            "the context's request passes its limit of 4096 request bytes: 5000");
  EXPECT_EQ(BatchError{BatchError::NoQuestion{}}.message(),
            "no question was given to quote the record in");
  EXPECT_EQ(BatchError{BatchError::NotWritable{}}.message(), "a record could not be written as JSON");
}

using json::Json;
using question::Question;
using text::Evidence;

// A JSON string becomes plain question text and any other JSON value becomes JSON-written text.
// The remaining fields start empty, and yes, when given, fills true_meaning.
Question decide(Json text, std::optional<std::string_view> yes = std::nullopt) {
  question::Decide d{text.is_string() ? *text::QuestionText::make(text.as_string())
                                      : text::QuestionText::of_json(text),
                     std::nullopt, std::nullopt};
  if (yes) d.true_meaning = *text::Meaning::make(*yes);
  return Question(std::move(d));
}

// One model for every test, built on first use and kept for the rest of the run.
const text::ModelName& model() {
  static const text::ModelName m = *text::ModelName::make("zil-1.13.0");
  return m;
}

// Reads a question's text as a string, so it is used only on plain-text questions.
std::string text_of(const Question& q) { return q.text().value().as_string(); }

// Text mode and each question's other fields pass through unchanged, and only the text gains the
// quoted record.
TEST(Batch, QuotedPlanWritesTheRecordIntoEveryQuestion) {
  const Evidence record = *Evidence::make("say \"hi\"");
  auto p = quoted_plan_of(model(), true, record, Json("say \"hi\""), std::nullopt,
                          {decide(Json("Is it kind?"), "kind"), decide(Json("Is it short?"))},
                          nullptr);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->questions().size(), 2u);
  EXPECT_EQ(text_of(p->questions()[0]), R"(The text is "say \"hi\"". Is it kind?)");
  EXPECT_EQ(text_of(p->questions()[1]), R"(The text is "say \"hi\"". Is it short?)");
  // Everything but the text is kept.
  EXPECT_EQ(std::get<question::Decide>(p->questions()[0].form()).true_meaning,
            text::Meaning::make("kind").value());
  EXPECT_EQ(p->evidence(), *Evidence::make("Each question quotes the text it asks about."));
  EXPECT_TRUE(p->text_mode());

  // A labelled question keeps its options and their descriptions.
  const question::Labels options = *question::Labels::options(
      {{"yes", text::Description::make("agrees").value()}, {"no", std::nullopt}});
  auto c = quoted_plan_of(model(), false, record, Json("r"), std::nullopt,
                          {Question(question::Choose{*text::QuestionText::make("Which?"), options})},
                          nullptr);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(text_of(c->questions()[0]), R"(The text is "r". Which?)");
  EXPECT_EQ(std::get<question::Choose>(c->questions()[0].form()).options, options);

  // A JSON record is quoted in its compact form; a context becomes the state.
  const Json json_record = *Json::parse(R"({"a": [1, "x"]})");
  const Evidence context = *Evidence::make("shared context");
  auto q = quoted_plan_of(model(), false, *Evidence::structured(json_record), json_record,
                          context, {decide(Json("Q"))}, nullptr);
  ASSERT_TRUE(q);
  // The spaces of the parsed record are gone in its quoted form.
  EXPECT_EQ(text_of(q->questions()[0]), R"(The text is {"a":[1,"x"]}. Q)");
  EXPECT_EQ(q->evidence(), context);
}

// One JSON-written question among plain ones leaves every question unchanged and makes the record
// the evidence.
TEST(Batch, QuotedPlanLeavesJsonQuestionsUnquoted) {
  const Evidence record = *Evidence::make("r");
  const Question json_question = decide(*Json::parse(R"({"ask":"x"})"));
  auto p = quoted_plan_of(model(), false, record, Json("r"), std::nullopt,
                          {decide(Json("plain")), json_question}, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->evidence(), record);
  EXPECT_EQ(p->questions()[0], decide(Json("plain")));
  EXPECT_EQ(p->questions()[1], json_question);

  auto refused = quoted_plan_of(model(), false, record, Json("r"), *Evidence::make("ctx"),
                                {json_question}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BatchError::Kind::JsonBesideContext);

  // An empty question list gets through the quoting step and is refused only when the plan is
  // made.
  auto none = quoted_plan_of(model(), false, record, Json("r"), std::nullopt, {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), BatchError{BatchError::NoQuestion{}});
}

TEST(Batch, QuotedPlanHoldsTheRecordToTheProfilesEvidenceLimit) {
  using backend_profile::BackendProfile;
  using backend_profile::ProfileName;
  // tight sets only the evidence-byte limit, to 10; other sets every limit except that one.
  const BackendProfile tight{*ProfileName::make("tight"), 10, std::nullopt, std::nullopt,
                             std::nullopt};
  const BackendProfile other{*ProfileName::make("other"), std::nullopt, 5, 1, 1};
  auto ask = [&](const Evidence& record, const Json& quoted, const BackendProfile& profile) {
    return quoted_plan_of(model(), false, record, quoted, std::nullopt, {decide(Json("Q"))},
                          &profile);
  };
  // The check refuses only when the bytes exceed the limit: 10 bytes against a limit of 10 pass,
  // and 11 are refused.
  EXPECT_TRUE(ask(*Evidence::make("0123456789"), Json("0123456789"), tight));
  auto over = ask(*Evidence::make("0123456789a"), Json("0123456789a"), tight);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (BatchError{BatchError::ProfileLimit{
                              "tight", 10, 11, backend_profile::ProfileLimitKind::EvidenceBytes}}));
  // A structured record weighs its compact text: {"k":"abcd"} is 12 bytes.
  const Json structured = *Json::parse(R"({ "k" : "abcd" })");
  auto heavy = ask(*Evidence::structured(structured), structured, tight);
  ASSERT_FALSE(heavy);
  ASSERT_EQ(heavy.error().kind(), BatchError::Kind::ProfileLimit);
  EXPECT_EQ(std::get<BatchError::ProfileLimit>(heavy.error().value).found, 12u);
  // Only `max_evidence_bytes` applies here.
  EXPECT_TRUE(ask(*Evidence::make("0123456789a"), Json("0123456789a"), other));
}

}  // namespace
}  // namespace velquorin::core::batch
