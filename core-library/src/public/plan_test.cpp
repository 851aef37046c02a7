// Plans against the fake backend: a plan sends nothing and counts exactly
// the bodies that the same records' real run sends; its token estimates;
// asks repeated across the plan; absent records; the record limit; and the
// refusals that end a plan before anything is counted.
#include "public/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_profile.h"
#include "core/json.h"
#include "engine/pipeline/ask_all.h"
#include "public/asking.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/question.h"
#include "testing/planned_backend.h"

namespace velquorin::public_::engine {
namespace {

namespace facade = velquorin::engine::facade;
namespace pipeline = velquorin::engine::pipeline;
using options::CallOptions;

// The fixture builds engines on the planned backend and can replay a real run, so a plan can be
// compared with the bodies that run actually sends.
class Plans : public velquorin::test::PlannedBackend {
 protected:
  static Engine public_engine(std::string_view path,
                              std::optional<std::uint64_t> record_limit = std::nullopt,
                              std::optional<core::backend_profile::BackendProfile> profile =
                                  std::nullopt) {
    // The record limit and profile are optional, and value() aborts the test through an exception
    // if the engine cannot be built.
    return Engine::from_settings(settings(path, {}, nullptr, profile), std::nullopt, record_limit,
                                 std::nullopt, std::nullopt, profile, SpendingLimits{})
        .value();
  }

  static question::Question question_of(std::string_view json) {
    auto q = question::Question::from_json(json);
    // The failing JSON is printed with the failure, so a bad case names itself.
    EXPECT_TRUE(q.has_value()) << json;
    return std::move(*q);
  }

  // The bodies the real run of `q` over `records` sends, in arrival order.
  static std::vector<std::string> sent_by_run(const Engine& e, const question::Question& q,
                                              const std::vector<std::string>& records,
                                              std::optional<std::string> context = std::nullopt) {
    // The shared context is checked with the same label the plan uses.
    std::optional<core::text::Evidence> shared;
    if (context) shared = evidence(*context, "the shared context").value();
    const auto facade = e.asking(q).value();
    // The asker is built exactly as plan_each builds it, so both sides ask the same things.
    asking::Decisions asker =
        asking::Decisions::make(facade->settings().backend, e.profile(), q, shared);
    std::vector<asking::Text> inputs;
    for (std::size_t i = 0; i < records.size(); ++i) inputs.push_back({records[i], i});
    facade::CallSettings call;
    call.shared_context = shared.has_value();
    using Host = pipeline::Eager<asking::Text, asking::Decided, asking::Miss>;
    // The run feeds every record at once, and each row is expected to succeed.
    auto ran = facade->ask_all(
        asker, call,
        [&](pipeline::Port<asking::Text, asking::Miss> port) {
          return Host(std::move(port), std::move(inputs), [](std::size_t, auto row) {
            EXPECT_TRUE(row.has_value());
            return false;
          });
        },
        velquorin::engine::Cancel());
    EXPECT_TRUE(ran.has_value());
    std::vector<std::string> bodies;
    // Every request the backend recorded since the last reset, in the order it arrived.
    for (const core::json::Json& r : requests()) bodies.push_back(r.member("body")->as_string());
    return bodies;
  }
};

// Sums body lengths, matching how the plan's estimated_bytes is formed.
std::uint64_t total(const std::vector<std::string>& bodies) {
  std::uint64_t n = 0;
  for (const std::string& b : bodies) n += b.size();
  return n;
}

// Each case plans first and only then runs, so an empty request log after the plan proves the plan
// sent nothing.
TEST_F(Plans, SendNothingAndCountWhatTheRunSends) {
  struct Case {
    std::string_view name, question;
    std::vector<std::string> records;
    std::optional<std::string> context;
  };
  const std::vector<Case> cases = {
      {"one decide", R"({"decide":"is it red?"})", {"a red apple"}, std::nullopt},
      {"tags of three", R"({"tag":"which?","labels":["a","b","c"]})",
       {"one", "two", "three"}, std::nullopt},
      {"repeats asked once", R"({"decide":"is it red?"})", {"x", "y", "x", "y", "x"}, std::nullopt},
      {"quoted beside a context", R"({"choose":"which?","options":["a","b"]})",
       {"first", "second", "first"}, std::string("a shared context")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own engine path.
    const Engine e = public_engine("/plan-run-" + std::to_string(n++));
    const question::Question q = question_of(c.question);
    CallOptions options;
    options.context = c.context;
    auto report = e.plan_with(q, std::span<const std::string>(c.records), options);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_TRUE(requests().empty()) << "a plan sends nothing";

    // The comparison runs against the real run of the same records and context.
    const std::vector<std::string> bodies = sent_by_run(e, q, c.records, c.context);
    ASSERT_FALSE(bodies.empty());
    // `records` counts every present record, repeats included. "repeats asked once" expects 5,
    // while its requests and bytes must match only what the run really sent.
    EXPECT_EQ(report->records, c.records.size());
    EXPECT_EQ(report->requests, bodies.size());
    EXPECT_EQ(report->estimated_bytes, total(bodies));
    // Requests of one run may arrive in any order.
    ASSERT_TRUE(report->first_body.has_value());
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), *report->first_body), bodies.end());
    const std::uint64_t b = report->estimated_bytes;
    // The low estimate rounds down and the high one rounds up. For b = 1000: 1000·129/250 = 516,
    // and (908000+999)/1000 = 908.
    EXPECT_EQ(report->estimated_input_tokens.first, b * 129 / 250);
    EXPECT_EQ(report->estimated_input_tokens.second, (b * 908 + 999) / 1000);
    EXPECT_FALSE(report->upper_bound);
    // Clears the recorded requests so the next case's plan starts from an empty log.
    ASSERT_TRUE(fake_->reset().has_value());
  }
}

// The test sizes one record so that its single body is exactly 1000 bytes, pinning both token
// estimates.
TEST_F(Plans, AThousandByteBodyEstimates516And908) {
  const Engine e = public_engine("/plan-thousand");
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  const std::vector<std::string> probe = {"x"};
  auto small = e.plan_with(q, std::span<const std::string>(probe), CallOptions{});
  ASSERT_TRUE(small.has_value());
  ASSERT_LT(small->estimated_bytes, 1000u);
  // Assuming each added 'x' adds one body byte, the record grows the body to exactly 1000. If the
  // one-byte probe planned 200 bytes, the record holds 801 x's.
  const std::vector<std::string> sized = {std::string(1 + 1000 - small->estimated_bytes, 'x')};
  auto report = e.plan_with(q, std::span<const std::string>(sized), CallOptions{});
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->first_body.has_value());
  EXPECT_EQ(report->first_body->size(), 1000u);
  EXPECT_EQ(report->requests, 1u);
  EXPECT_EQ(report->estimated_bytes, 1000u);
  EXPECT_EQ(report->estimated_input_tokens, (std::pair<std::uint64_t, std::uint64_t>{516, 908}));
  // The run of the sized record sends exactly the one body the plan returned.
  EXPECT_EQ(sent_by_run(e, q, sized), std::vector<std::string>{*report->first_body});
}

TEST_F(Plans, KeysRepeatedAcrossThePlanAreCountedOnce) {
  const Engine e = public_engine("/plan-repeats");
  const question::Question q = question_of(R"({"tag":"which?","labels":["a","b"]})");
  const std::vector<std::string> once = {"same"};
  const std::vector<std::string> thrice = {"same", "same", "same"};
  auto one = e.plan_with(q, std::span<const std::string>(once), CallOptions{});
  auto three = e.plan_with(q, std::span<const std::string>(thrice), CallOptions{});
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->records, 3u);
  // Three identical records cost what one does: the repeats' asks are dropped as already planned,
  // while records still counts all three.
  EXPECT_EQ(three->requests, one->requests);
  EXPECT_EQ(three->estimated_bytes, one->estimated_bytes);
  EXPECT_EQ(three->first_body, one->first_body);
}

TEST_F(Plans, EmptyAndAbsentInputPlanNothing) {
  const Engine e = public_engine("/plan-empty");
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  const plan::PlanReport nothing{};
  const std::vector<std::string> none;
  const std::vector<std::optional<std::string>> absent = {std::nullopt, std::nullopt};
  const std::vector<std::optional<std::string_view>> borrowed_absent = {std::nullopt};
  // No input and all-absent input both give the default report: no first body and every count
  // zero.
  EXPECT_EQ(e.plan_with(q, std::span<const std::string>(none), CallOptions{}), nothing);
  EXPECT_EQ(e.plan_with(q, std::span<const std::optional<std::string>>(absent), CallOptions{}),
            nothing);
  EXPECT_EQ(e.plan_with(q, std::span<const std::optional<std::string_view>>(borrowed_absent),
                        CallOptions{}),
            nothing);

  const std::vector<std::optional<std::string_view>> mixed = {std::nullopt, "red", std::nullopt,
                                                              "blue"};
  auto report =
      e.plan_with(q, std::span<const std::optional<std::string_view>>(mixed), CallOptions{});
  ASSERT_TRUE(report.has_value());
  // Only the two present records count, and each of them brings its own request.
  EXPECT_EQ(report->records, 2u);
  EXPECT_EQ(report->requests, 2u);
}

TEST_F(Plans, TheRecordLimitCountsPresentRecordsOnly) {
  const Engine e = public_engine("/plan-limit", 2);
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  const std::vector<std::optional<std::string>> two = {"a", std::nullopt, "b", std::nullopt};
  // With a limit of 2, the absent entries do not count, so two present records pass.
  EXPECT_TRUE(e.plan_with(q, std::span<const std::optional<std::string>>(two), CallOptions{}));
  const std::vector<std::optional<std::string>> three = {"a", std::nullopt, "b", "c"};
  // The third present record, "c", passes the limit and ends the plan.
  auto over = e.plan_with(q, std::span<const std::optional<std::string>>(three), CallOptions{});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), error::Kind::Usage);
  EXPECT_EQ(over.error().message(), "this engine answers at most 2 records in one call");
  // The limit refusal carries no call facts.
  EXPECT_EQ(over.error().facts(), nullptr);
}

TEST_F(Plans, AQuestionOfAnotherModelPlansWithThatModel) {
  const Engine e = public_engine("/plan-model");
  // The question names its own model, and the planned body must carry that model, not the engine's
  // default.
  const question::Question q = question_of(R"({"decide":"is it red?","model":"zil-2.0.0"})");
  const std::vector<std::string> records = {"red"};
  auto report = e.plan_with(q, std::span<const std::string>(records), CallOptions{});
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->first_body.has_value());
  const auto body = core::json::Json::parse(*report->first_body).value();
  EXPECT_EQ(body.member("model")->as_string(), "zil-2.0.0");
}

TEST_F(Plans, RefusalsEndThePlan) {
  // The messages below show 10 as this profile's evidence byte limit.
  auto tight = core::backend_profile::BackendProfile{
      core::backend_profile::ProfileName::make("tight").value(), 10, std::nullopt, std::nullopt,
      std::nullopt};
  const Engine plain = public_engine("/plan-refusals");
  const Engine profiled = public_engine("/plan-refusals-profiled", std::nullopt, tight);
  struct Case {
    std::string_view name;
    const Engine* engine;
    question::Question question;
    std::vector<std::string> records;
    std::optional<std::string> context;
    std::optional<core::batch::Setting> batch;
    error::Kind kind;
    std::string_view message;
  };
  // Each case must fail with its kind and message, except "call batch wins". There the call's max
  // batch overrides the question's invalid "all", so the plan succeeds.
  const std::vector<Case> cases = {
      {"rank", &plain, question::Question::rank("which first?").value(), {"a"}, std::nullopt, std::nullopt,
       error::Kind::Usage, "plan does not take a rank question"},
      {"blank record", &plain, question_of(R"({"decide":"red?"})"), {"a", "  "}, std::nullopt, std::nullopt,
       error::Kind::Usage, "evidence is text, not white space"},
      {"blank context", &plain, question_of(R"({"decide":"red?"})"), {"a"}, std::string(" "), std::nullopt,
       error::Kind::Usage, "evidence is text, not white space"},
      {"bad batch", &plain, question_of(R"({"decide":"red?","batch":"all"})"), {"a"}, std::nullopt,
       std::nullopt, error::Kind::Usage, "`batch` in the question file takes max or a whole number of at least 1"},
      {"call batch wins", &plain, question_of(R"({"decide":"red?","batch":"all"})"), {"a"}, std::nullopt,
       core::batch::Setting::max(), error::Kind::Usage, ""},
      {"context over the profile", &profiled, question_of(R"({"decide":"red?"})"), {"  "},
       std::string("a context of many bytes"), std::nullopt, error::Kind::Usage,
       "the context's request passes its limit of 10 evidence bytes: 23"},
      {"record over the profile", &profiled, question_of(R"({"decide":"red?"})"),
       {"a record of many bytes"}, std::nullopt, std::nullopt, error::Kind::Usage,
       "profile tight allows at most 10 evidence bytes; this request has 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallOptions options;
    options.context = c.context;
    options.batch = c.batch;
    auto report = c.engine->plan_with(c.question,
                                      std::span<const std::string>(c.records), options);
    // An empty message with kind Usage marks a case expected to succeed.
    if (c.message.empty() && c.kind == error::Kind::Usage) {
      EXPECT_TRUE(report.has_value());
      continue;
    }
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind(), c.kind) << report.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(report.error().message(), c.message);
    }
  }
  // No refused plan, nor the one that succeeded, sent any request.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace velquorin::public_::engine
