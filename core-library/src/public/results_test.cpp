/*
 * Tests for the public result records. They build `Details` from a single judgment, from a batch
 * member and from a member with text evidence, and check the answer, confidence, usage and model
 * they carry, the profile and batch warnings written into the document, and the input it holds.
 * They also check that `found::Found::make` turns a find answer into one candidate per unit, plus
 * a none candidate when allowed.
 */
#include "public/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/render.h"
#include "public/results/found.h"
#include "public/results/member.h"

namespace velquorin::public_::results {
namespace {

using core::answer::Answer;
using core::json::Json;

// Every judgment here comes from one outcome with model "m-1", usage 7/1, one request and a key of
// 64 'a' characters. It is decided with the question's own threshold, so a band threshold can
// leave it undecided.
velquorin::engine::facade::Judgment judgment_of(const question::Question& q, Answer answer) {
  velquorin::engine::facade::Answered a;
  a.reply.outcomes.push_back(answer);
  a.reply.model = "m-1";
  a.reply.usage = core::result::Usage{7, 1};
  a.key = std::string(64, 'a');
  a.requests = 1;
  return *velquorin::engine::facade::Judgment::make(a, a.reply.outcomes[0], q.threshold());
}

// A question that fails to parse throws from `value()`, which fails the test.
question::Question question_of(std::string_view json) { return question::Question::from_json(json).value(); }

Answer choice(std::vector<core::answer::Entry> entries, std::optional<double> confidence) {
  return *Answer::new_choice(*core::answer::Distribution::with_tolerance(std::move(entries), 0.01),
                             confidence);
}

TEST(Details, OfAJudgment) {
  struct Case {
    std::string_view name, question;
    Answer answer;
    Judgment value;
    std::optional<double> confidence;
    std::string document_value;
  };
  // With the band 0.3:0.7, a probability of 0.5 falls inside it and becomes undecided
  // (`Decision{2}`), written as null. A choice takes its most probable option, "b" at 0.8, and
  // passes its confidence through only when the answer had one.
  const Case cases[] = {
      {"undecided in a band", R"({"decide":"red?","threshold":"0.3:0.7"})", Answer::yes_no(0.5),
       Judgment{Judgment::Decision{2}}, std::nullopt, "null"},
      {"choice without confidence", R"({"choose":"which?","options":["a","b"]})",
       choice({{"a", 0.2}, {"b", 0.8}}, std::nullopt), Judgment{Judgment::Choice{"b"}},
       std::nullopt, R"("b")"},
      {"choice with confidence", R"({"choose":"which?","options":["a","b"]})",
       choice({{"a", 0.2}, {"b", 0.8}}, 0.9), Judgment{Judgment::Choice{"b"}}, 0.9, R"("b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const question::Question q = question_of(c.question);
    auto d = Details::of(judgment_of(q, c.answer), q, "u", std::nullopt, {std::string(64, 'a')});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->answer, c.value);
    EXPECT_EQ(d->confidence, c.confidence);
    EXPECT_EQ(d->usage, (Usage{7, 1}));
    EXPECT_EQ(d->model, "m-1");
    EXPECT_FALSE(d->level.has_value());
    // The document's `value` member is checked separately because it renders the judgment as a
    // bare value.
    const Json doc = Json::parse(d->to_json()).value();
    EXPECT_EQ(core::render::json_line(*doc.member("value")).value(), c.document_value);
  }
}

// A question tuned for profile "small" but run under "large" gets a warning naming both, both as
// fields and inside the document.
TEST(Details, ProfilesThatDisagreeWarn) {
  const question::Question q = question_of(R"({"decide":"red?","profile":"small"})");
  core::backend_profile::BackendProfile large{
      core::backend_profile::ProfileName::make("large").value(), 8, std::nullopt, std::nullopt,
      std::nullopt};
  auto d = Details::of(judgment_of(q, Answer::yes_no(0.9)), q, "u", large, {});
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->profile_warning.has_value());
  EXPECT_EQ(d->profile_warning->tuned_for.text(), "small");
  EXPECT_EQ(d->profile_warning->running.text(), "large");
  EXPECT_NE(d->document.find(R"("profile_warning":{"tuned_for":"small","running":"large"})"),
            std::string::npos)
      << d->document;
}

TEST(Details, BatchMembersWarnWhenTheirBatchDiffers) {
  struct Case {
    std::string_view name, question;
    std::uint64_t batch;
    std::string warning;  // empty: none
  };
  // A running batch of 0 is written "max". A question with no batch and no threshold never warns,
  // while a threshold alone counts as tuned for a batch of 1, so running 4 warns.
  const Case cases[] = {
      {"max call, question of 8", R"({"decide":"red?","batch":8})", 0,
       R"("batch_warning":{"tuned_for":8,"running":"max"})"},
      {"same batch", R"({"decide":"red?","batch":8})", 8, ""},
      {"question of max, call of 4", R"({"decide":"red?","batch":"max"})", 4,
       R"("batch_warning":{"tuned_for":"max","running":4})"},
      {"no setting and no threshold", R"({"choose":"which?","options":["a","b"]})", 4, ""},
      {"a threshold counts as a batch of one", R"({"decide":"red?","threshold":0.6})", 4,
       R"("batch_warning":{"tuned_for":1,"running":4})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const question::Question q = question_of(c.question);
    // A choose question needs a choice over its options "a" and "b"; the others take a yes/no
    // answer.
    const Answer answer = q.question().verb() == core::question::Verb::Choose
                              ? choice({{"a", 0.2}, {"b", 0.8}}, std::nullopt)
                              : Answer::yes_no(0.9);
    member::Member m{judgment_of(q, answer), {std::string(64, 'a')}};
    // With no evidence (a null pointer) and a context digest, the member has no scalar form and no
    // `input`, but does carry `context_sha256`.
    auto d = Details::of_batch_member(m, nullptr, q, "u", std::nullopt, c.batch, "ctx");
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->scalar.has_value());
    EXPECT_EQ(Json::parse(d->document).value().member("input"), nullptr);
    EXPECT_NE(d->document.find(R"("context_sha256":"ctx")"), std::string::npos) << d->document;
    if (c.warning.empty()) {
      EXPECT_EQ(d->document.find("batch_warning"), std::string::npos) << d->document;
    } else {
      EXPECT_NE(d->document.find(c.warning), std::string::npos) << d->document;
    }
  }
}

TEST(Details, AMemberOfATextRecordCarriesIt) {
  const question::Question q = question_of(R"({"decide":"red?"})");
  member::Member m{judgment_of(q, Answer::yes_no(0.9)), {std::string(64, 'a')}};
  // The text evidence goes into the document's `input`, escaped as JSON, but not into the scalar
  // form; white-space-only evidence is refused.
  auto d = Details::of_member(m, "a \"quoted\" apple", q, "u", std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*Json::parse(d->document).value().member("input"), Json("a \"quoted\" apple"));
  ASSERT_TRUE(d->scalar.has_value());
  EXPECT_EQ(Json::parse(*d->scalar).value().member("input"), nullptr);
  EXPECT_EQ(Details::of_member(m, "  ", q, "u", std::nullopt, 0, std::nullopt).error().message(),
            "evidence is text, not white space");
}

TEST(Found, CandidatesCoverTheUnits) {
  // Probabilities line up with the units by position; the trailing entry, when present, is the
  // none candidate.
  auto answer = [](std::vector<double> p, std::optional<std::size_t> unit) {
    return velquorin::engine::facade::Found{core::find::Outcome{unit, std::nullopt, "u001", p},
                                            Answer::yes_no(0.5), {}};
  };
  std::vector<found::Unit> units = {{"a", 0}, {"b", 1}, {"c", 2}};
  // With none allowed, three units need four probabilities, and the unit of `nullopt` gives a
  // choice of no unit.
  auto with_none = found::Found::make(units, true, answer({0.1, 0.2, 0.3, 0.4}, std::nullopt));
  ASSERT_TRUE(with_none.has_value());
  ASSERT_EQ(with_none->candidates.size(), 4u);
  EXPECT_EQ(with_none->candidates[1], (found::Candidate{found::Unit{"b", 1}, 0.2}));
  EXPECT_EQ(with_none->candidates[3], (found::Candidate{std::nullopt, 0.4}));
  EXPECT_FALSE(with_none->choice.unit.has_value());

  // Three probabilities do not cover three units plus none, so this is a defect; without the none
  // candidate the same answer is accepted.
  auto short_answer = found::Found::make(units, true, answer({0.2, 0.3, 0.5}, 2));
  ASSERT_FALSE(short_answer.has_value());
  EXPECT_EQ(short_answer.error().message(), "defect: a find answer did not cover its units");
  EXPECT_TRUE(found::Found::make(units, false, answer({0.2, 0.3, 0.5}, 2)).has_value());
}

}  // namespace
}  // namespace velquorin::public_::results
