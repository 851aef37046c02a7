/*
 * Tests of the public engine handle: the evidence check, the kind guard, the record limit,
 * building from the environment through the builder, the facade chosen per model, the usage
 * totals, the process engine and single-record calls. The call tests run against a planned fake
 * backend that logs every request it gets, so a test can count what was sent. State that lives for
 * the whole process (the throttle width, the send budget, the process engine) is exercised in a
 * child process from `run_in_child`, so it cannot leak into other tests. Each `EngineCall` test
 * asks at an address path and in a HOME of its own.
 */
#include "public/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/render.h"
#include "engine/cancel.h"
#include "public/results.h"
#include "public/recognize.h"
#include "public/relate.h"
#include "public/results/observation.h"
#include "public/set.h"
#include "public/settings.h"
#include "testing/child.h"
#include "testing/fake_backend.h"
#include "testing/fake_environment.h"
#include "testing/planned_backend.h"
#include "testing/temp_folder.h"
#include "testing/watchdog.h"

namespace velquorin::public_ {
namespace {

using settings::EngineBuilder;
using test::FakeEnvironment;
using test::TempFolder;
using test::Variables;
namespace facade = velquorin::engine::facade;

// The address no test here posts to: building never connects.
constexpr const char* kQuietAddress = "http://127.0.0.1:9";

// The fake variables are held for the scope of this function, which covers both `from_env` and
// `build`; a builder error is returned as is, without building.
std::expected<engine::Engine, error::Error> built(Variables vars) {
  FakeEnvironment env(std::move(vars));
  auto b = EngineBuilder::from_env();
  if (!b) return std::unexpected(b.error());
  return std::move(*b).build();
}

// Empty text, ASCII white space and a non-ASCII blank all give the same message; `what` appears
// only in the UTF-8 message, never in this one.
TEST(PublicEngine, EvidenceIsTextNotWhiteSpace) {
  for (const char* blank : {"", " \t\n", "\u3000"}) {
    auto e = engine::evidence(blank, "a record");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), error::Kind::Usage);
    EXPECT_EQ(e.error().message(), "evidence is text, not white space");
  }
  // Text with blanks around a letter is accepted and kept as given, not trimmed: the evidence's
  // text still has both spaces.
  auto e = engine::evidence(" a ", "a record");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), " a ");
}

// Usage renders input tokens first and output tokens second, as one JSON line.
TEST(PublicResults, UsageJson) {
  EXPECT_EQ(core::render::json_line(results::Usage{12, 3}),
            R"({"input_tokens":12,"output_tokens":3})");
}

// `value()` throws on a bad question file, which fails the test that called it rather than
// yielding an empty question.
question::Question question_of(std::string_view text) {
  return question::Question::from_json(text).value();
}

TEST(EngineOnly, AdmitsTheListedKindsAndNamesOthersInLowerCase) {
  using question::Kind;
  const auto decide = question_of(R"({"decide":"red?"})");
  const auto banded = question_of(R"({"decide":"red?","threshold":"0.3:0.7"})");
  const auto score = question_of(R"({"score":"how red?","levels":["low","high"]})");
  // A find question offering none has the FindNone kind, whose name is lower-cased to "findnone"
  // in the refusal below.
  const auto find_none =
      question::Question::offering_none(question::Question::find("which?").value()).value();
  const auto rank = question::Question::rank("best?").value();
  // An empty `message` marks a case whose kind must be admitted; any other text is the exact
  // refusal expected.
  struct Case {
    std::string_view name;
    const question::Question& question;
    std::initializer_list<Kind> admitted;
    std::string_view operation, message;
  };
  // Banded is a kind of its own: filter lists only Decide, so a banded question is refused there
  // while decide_many, which lists both, takes it.
  const Case cases[] = {
      {"decide to filter", decide, {Kind::Decide}, "filter", ""},
      {"banded to filter",
       banded,
       {Kind::Decide},
       "filter",
       "filter does not take a banded question"},
      {"banded to decide_many", banded, {Kind::Decide, Kind::Banded}, "decide_many", ""},
      {"score to details",
       score,
       {Kind::Decide, Kind::Banded, Kind::Choose, Kind::Tag, Kind::Score},
       "details",
       ""},
      {"score to decide_many",
       score,
       {Kind::Decide, Kind::Banded},
       "decide_many",
       "decide_many does not take a score question"},
      {"find offering none to rank",
       find_none,
       {Kind::Rank},
       "rank",
       "rank does not take a findnone question"},
      {"find offering none to find", find_none, {Kind::Find, Kind::FindNone}, "find", ""},
      {"rank to find",
       rank,
       {Kind::Find, Kind::FindNone},
       "find",
       "find does not take a rank question"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `only` walks `admitted` in order and returns at the first kind equal to the question's; the
    // refusal text is lower-cased as a whole, operation included.
    auto checked = engine::Engine::only(c.question, c.admitted, c.operation);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), error::Kind::Usage);
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

// The test is `all.size() > limit`, so a limit equal to the count passes: three records under a
// limit of 3 are kept, three under 2 give 3 > 2 and the usage error.
TEST(EngineWithinLimit, RefusesMoreRecordsThanTheLimit) {
  const std::vector<std::string> two = {"a", "b"};
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(engine::Engine::within_limit(2, two).value(), two);
  EXPECT_EQ(engine::Engine::within_limit(std::nullopt, three).value(), three);
  EXPECT_EQ(engine::Engine::within_limit(3, three).value(), three);
  auto over = engine::Engine::within_limit(2, three);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::Kind::Usage);
  EXPECT_EQ(over.error().message(), "this engine answers at most 2 records in one call");
  // A record-limit refusal is a usage error and not retryable: asking again with the same records
  // would be refused the same way.
  EXPECT_FALSE(over.error().retryable());
}

// The builder's settings come from three places here: the batch and the token limit from the
// environment, the request total and record limit from builder calls, the profile from a file
// under HOME.
TEST(EngineBuild, CarriesTheBuildersSettings) {
  TempFolder home;
  std::ofstream(home / "profile.json")
      << R"({"schema":"velquorin.backend-profile/1","name":"tight","max_questions":2})";
  FakeEnvironment env({{"HOME", home.path().string()},
                       {"VELQUORIN_BASE_URL", kQuietAddress},
                       {"VELQUORIN_BATCH", "7"},
                       {"VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL", "500"}});
  auto b = EngineBuilder::from_env();
  ASSERT_TRUE(b) << b.error().message();
  // `set_max_requests_total` changes the builder in place, while `max_requests` and `profile`
  // consume it and return a new one or an error.
  b->set_max_requests_total(9);
  auto limited = std::move(*b).max_requests(3);
  ASSERT_TRUE(limited);
  auto profiled = std::move(*limited).profile(home / "profile.json");
  ASSERT_TRUE(profiled);
  auto e = std::move(*profiled).build();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->record_limit(), std::optional<std::uint64_t>(3));
  EXPECT_EQ(e->batch(), core::batch::Setting::of_count(7));
  ASSERT_TRUE(e->profile());
  EXPECT_EQ(e->facade()->settings().profile, e->profile());
  // from_settings turns the spending limits into the facade's send budget: 9 requests, and because
  // a token limit is present, admission by estimate with a limit of 500.
  const auto& budget = e->facade()->settings().send_budget;
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->total_requests, std::optional<std::uint64_t>(9));
  EXPECT_TRUE(budget->estimated_admission);
  EXPECT_EQ(budget->estimated_limit, 500u);
  // With no VELQUORIN_CACHE the default cache folder is used; its privacy is checked later, and
  // the build does not create the write folder.
  const facade::Storage& storage = e->facade()->settings().storage;
  EXPECT_TRUE(storage.private_check) << "the default cache folder must be private";
  EXPECT_FALSE(std::filesystem::exists(*storage.write)) << "folders are not created at build";
}

// Without a request total or a token limit, from_settings leaves the send budget unset; a cache
// folder named in the environment is not checked for privacy, and no prices were configured.
TEST(EngineBuild, WithoutLimitsThereIsNoSendBudget) {
  TempFolder home;
  auto e = built({{"HOME", home.path().string()},
                  {"VELQUORIN_BASE_URL", kQuietAddress},
                  {"VELQUORIN_CACHE", (home / "c").string()}});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->facade()->settings().send_budget);
  EXPECT_FALSE(e->facade()->settings().storage.private_check);
  EXPECT_FALSE(e->prices());
}

// The three CA bundle failures differ in kind: an unreadable file is Local, while a relative path
// and a file that is no certificate are Usage errors the caller must change.
TEST(EngineBuild, RefusesABadCaBundleWithItsKind) {
  TempFolder home;
  // The file has the armour of a PEM certificate, so it fails only when its contents are read as a
  // certificate.
  const auto garbage = home / "garbage.pem";
  // Valid PEM armour and base64 around bytes that are no certificate.
  std::ofstream(garbage)
      << "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string_view name;
    std::string bundle;
    error::Kind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"missing file", (home / "none.pem").string(), error::Kind::Local,
       "VELQUORIN_CA_BUNDLE file could not be read"},
      {"relative path", "ca.pem", error::Kind::Usage,
       "VELQUORIN_CA_BUNDLE must name an absolute local file"},
      {"not a certificate", garbage.string(), error::Kind::Usage,
       "VELQUORIN_CA_BUNDLE has a malformed PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = built({{"HOME", home.path().string()},
                    {"VELQUORIN_BASE_URL", kQuietAddress},
                    {"VELQUORIN_CA_BUNDLE", c.bundle}});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), c.kind);
    EXPECT_EQ(e.error().message(), c.message);
  }
}

TEST(EngineBuild, AThrottleThatClashesWithTheProcessWidthIsRefused) {
  // The width is fixed once per process: clash in a child of our own.
  const int code = test::run_in_child([]() -> int {
    TempFolder home;
    FakeEnvironment env({{"HOME", home.path().string()}, {"VELQUORIN_BASE_URL", kQuietAddress}});
    // The first throttled build fixes the process width at 2; it runs in a child because that
    // width can never be reset in this process.
    auto first = EngineBuilder::from_env().value().throttle(2);
    CHILD_CHECK(first.has_value());
    auto two = std::move(*first).build();
    CHILD_CHECK(two.has_value());
    auto again = std::move(*EngineBuilder::from_env().value().throttle(2)).build();
    CHILD_CHECK(again.has_value());
    // A build without a throttle is accepted once the width is set, as is a second build asking
    // the same throttle of 2.
    auto unthrottled = EngineBuilder::from_env().value().build();
    CHILD_CHECK(unthrottled.has_value());
    // Only a different throttle clashes, and the message names the active throttle, 2, as the one
    // to use.
    auto clash = std::move(*EngineBuilder::from_env().value().throttle(3)).build();
    CHILD_CHECK(!clash.has_value());
    CHILD_CHECK(clash.error().kind() == error::Kind::Usage);
    CHILD_CHECK(clash.error().message() ==
                "throttle 2 is already active for this process; use throttle 2 or drop the "
                "throttle argument");
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// `for_model` returns the very same shared pointer when there is no model or the name is
// identical; any other name, even one differing only in case, gives a derived facade.
TEST(EngineForModel, SharesTheFacadeForTheSameModelOnly) {
  TempFolder home;
  auto e = built({{"HOME", home.path().string()}, {"VELQUORIN_BASE_URL", kQuietAddress}});
  ASSERT_TRUE(e) << e.error().message();
  const std::string own = e->facade()->settings().backend.model.text();
  EXPECT_EQ(e->for_model(std::nullopt).value(), e->facade());
  EXPECT_EQ(e->for_model(core::text::ModelName::make(own).value()).value(), e->facade());
  std::string upper = own;
  // Upper-casing makes the name differ byte for byte, which is all `for_model` compares.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto derived = e->for_model(core::text::ModelName::make(upper).value());
  ASSERT_TRUE(derived) << derived.error().message();
  EXPECT_NE(*derived, e->facade());
  EXPECT_EQ((*derived)->settings().backend.model.text(), upper);
  EXPECT_EQ((*derived)->settings().backend.url, e->facade()->settings().backend.url);
  // Derived engines share the state: the same counters.
  const velquorin::engine::Cancel never;
  // A Cancel that is never set is enough to take the state; equal counter pointers show the
  // derived facade counts into the same totals as the engine's own.
  EXPECT_EQ((*(*derived)->state(never))->counters, (*e->facade()->state(never))->counters);
  // `asking` reads the model field of the question itself, so "other-model" picks a derived
  // facade.
  const auto asked = question_of(R"({"decide":"red?","model":"other-model"})");
  EXPECT_EQ(e->asking(asked).value()->settings().backend.model.text(), "other-model");
}

TEST(EngineUsage, StartsAtZero) {
  TempFolder home;
  auto e = built({{"HOME", home.path().string()}, {"VELQUORIN_BASE_URL", kQuietAddress}});
  ASSERT_TRUE(e) << e.error().message();
  // A fresh engine has sent nothing, so every count equals a default-built Counts.
  EXPECT_EQ(e->usage(), velquorin::engine::usage::counts::Counts{});
}

TEST(DefaultEngine, IsBuiltOnceAndSharedByRacingThreads) {
  // The process engine is kept for the life of the process: build it in a
  // child of our own.
  const int code = test::run_in_child([]() -> int {
    {
      // Without HOME there is no default cache folder, so the first build fails and nothing is
      // stored in the process cell.
      FakeEnvironment env(Variables{{"VELQUORIN_BASE_URL", kQuietAddress}});
      auto failed = default_engine();
      CHILD_CHECK(!failed.has_value());
      CHILD_CHECK(failed.error().message() ==
                  "no default cache folder is available; set VELQUORIN_CACHE or use no_cache");
    }
    // The same process then builds successfully: a failed build is retried on the next call
    // instead of being remembered.
    TempFolder home;
    FakeEnvironment env({{"HOME", home.path().string()}, {"VELQUORIN_BASE_URL", kQuietAddress}});
    std::vector<const engine::Engine*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // Each thread writes only its own slot, and all are joined before the slots are read; a
      // failed call leaves its slot null, which the check below rejects.
      threads.emplace_back([&seen, i] {
        auto e = default_engine();
        if (e) seen[i] = &e->get();
      });
    }
    for (auto& t : threads) t.join();
    // Threads that lost the compare-exchange deleted their own engine and returned the stored one,
    // so every slot holds one address.
    for (const engine::Engine* e : seen) CHILD_CHECK(e != nullptr && e == seen.front());
    // Once stored, a later call returns from the acquire load without building again.
    auto later = default_engine();
    CHILD_CHECK(later.has_value() && &later->get() == seen.front());
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// Calls against the fake backend, shared by the suite; every test asks at
// an address path of its own (back-off gates are keyed by address and never
// removed) and in a HOME of its own.
class EngineCall : public test::PlannedBackend {
 protected:
  // The environment of an engine asking at `path` with the key "sk-test".
  Variables environment(std::string_view path, Variables more = {}) const {
    // The base URL is the fake's origin plus the test's own path, so back-off gates, which are
    // keyed by address, never carry over between tests.
    Variables vars{{"HOME", home_.path().string()},
                   {"VELQUORIN_BASE_URL", fake_->origin() + std::string(path)},
                   {"VELQUORIN_API_KEY", "sk-test"}};
    // Extra variables from `more` are added to the three every call test needs.
    vars.merge(more);
    return vars;
  }

  TempFolder home_;
};

// `questions` holds each serialized event that carries a question; `values` counts the events
// without one.
struct Observed {
  std::vector<std::string> questions;
  std::size_t values = 0;
};

options::CallOptions observed_by(Observed& seen) {
  options::CallOptions o;
  o.observer = [&seen](const results::observation::RecordObservation& event) {
    if (event.question != nullptr) {
      // "?" stands in for an event that fails to serialize, so the content checks on it fail
      // visibly.
      seen.questions.push_back(results::observation::serialize(event).value_or("?"));
    } else {
      ++seen.values;
    }
  };
  return o;
}

TEST_F(EngineCall, AnswersEveryKindOnceAndThenFromTheCache) {
  // Prices and the model come from the configuration file; the address and
  // the key from the environment.
  const auto config_dir = home_ / "Library/Application Support/velquorin";
  // The configuration file sits under HOME, where the builder reads the model and the prices; the
  // address and key still come from the environment.
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "config.json")
      << R"({"schema":"velquorin.config/1","model":"zil-test","usd_per_million_input":"1",)"
         R"("usd_per_million_output":"2"})";
  FakeEnvironment env(environment("/every-kind"));
  auto e = EngineBuilder::from_env().value().build();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->facade()->settings().backend.model.text(), "zil-test");
  struct Case {
    std::string_view name, file;
  };
  const Case cases[] = {
      {"decide", R"({"decide":"Is it red?"})"},
      {"banded decide", R"({"decide":"Is it red?","threshold":"0.2:0.9"})"},
      {"choose", R"({"choose":"Which colour?","options":["red","blue","green"]})"},
      {"tag", R"({"tag":"Which colours?","labels":["red","blue"]})"},
      {"score", R"({"score":"How red?","levels":["low","mid","high"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const question::Question q = question_of(c.file);
    ASSERT_TRUE(
        engine::Engine::only(q,
                             {question::Kind::Decide, question::Kind::Banded,
                              question::Kind::Choose, question::Kind::Tag, question::Kind::Score},
                             "details"));
    // Clearing the fake's log makes `requests()` count only this case's requests.
    ASSERT_TRUE(fake_->reset().has_value());
    Observed seen;
    // A record of its own: a banded decide question asks the same wire
    // question as the plain one.
    const std::string record = "a red apple, asked as " + std::string(c.name);
    auto first = e->keyed(q, record, observed_by(seen));
    ASSERT_TRUE(first) << first.error().message();
    const std::size_t sent = requests().size();
    EXPECT_GE(sent, 1u);
    // The call's facts count the same requests the fake logged, one record, and no store answers
    // on a first call.
    EXPECT_EQ(first->facts.requests_sent, sent);
    EXPECT_EQ(first->facts.records, 1u);
    EXPECT_EQ(first->facts.cache_answers, 0u);
    EXPECT_EQ(first->facts.model, std::optional<std::string>("zil-test"));
    EXPECT_TRUE(first->facts.input_tokens && first->facts.output_tokens);
    EXPECT_TRUE(first->facts.estimated_cost_usd) << "prices were configured";
    const auto& [judgment, digests] = first->value;
    EXPECT_FALSE(judgment.answered.cached);
    ASSERT_FALSE(digests.empty());
    for (const std::string& d : digests) EXPECT_EQ(d.size(), 64u);
    // One question event (position 0) and one value event.
    ASSERT_EQ(seen.questions.size(), 1u);
    // The single record is at position 0, and its question event carries the probabilities.
    EXPECT_NE(seen.questions[0].find(R"("position":0)"), std::string::npos) << seen.questions[0];
    EXPECT_NE(seen.questions[0].find(R"("probabilities":)"), std::string::npos)
        << seen.questions[0];
    EXPECT_EQ(seen.values, 1u);
    // The result document is rebuilt from the judgment, the address, the profile and the digests;
    // its request list must be the digests the call returned.
    auto details = results::Details::of(judgment, q, e->facade()->settings().backend.url.text(),
                                        e->profile(), digests);
    ASSERT_TRUE(details) << details.error().message();
    EXPECT_NE(details->document.find("velquorin.result/1"), std::string::npos);
    EXPECT_TRUE(details->probabilities);
    EXPECT_EQ(details->requests, digests);

    ASSERT_TRUE(fake_->reset().has_value());
    // The repeat uses default options, so no observer; the store answers and the fake sees
    // nothing.
    auto again = e->keyed(q, record, {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(requests().size(), 0u) << "the answer store answers a repeated call";
    EXPECT_EQ(again->facts.requests_sent, 0u);
    EXPECT_GE(again->facts.cache_answers, 1u);
    EXPECT_EQ(again->facts.records, 1u);
    // The repeated answer is marked cached and carries the same value as the first.
    EXPECT_TRUE(again->value.first.answered.cached);
    EXPECT_EQ(again->value.first.value, judgment.value);
  }
}

TEST_F(EngineCall, UsageAddsUpWhatTheBackendReceived) {
  FakeEnvironment env(environment("/usage"));
  // Without the cache each of the two calls sends, so the totals grow with every request.
  auto e = EngineBuilder::from_env().value().no_cache().build();
  ASSERT_TRUE(e) << e.error().message();
  const auto q = question_of(R"({"tag":"Which colours?","labels":["red","blue","green"]})");
  ASSERT_TRUE(e->keyed(q, "a red apple", {}));
  ASSERT_TRUE(e->keyed(q, "a blue sky", {}));
  std::uint64_t input = 0, output = 0;
  const auto log = requests();
  for (const core::json::Json& r : log) {
    const std::uint64_t bytes = r.member("body_bytes")->as_number().as_unsigned();
    // Input tokens are estimated as body bytes divided by four, rounded up: a 401-byte body counts
    // (401+3)/4 = 101.
    input += (bytes + 3) / 4;
    auto body = core::json::Json::parse(r.member("body")->as_string()).value();
    // The expected output counts one token for each question member of the request body.
    output += body.member("questions")->as_object().size();
  }
  const auto counts = e->usage();
  EXPECT_EQ(counts.requests_sent, log.size());
  EXPECT_EQ(counts.retries, 0u);
  EXPECT_EQ(counts.input_tokens, input);
  EXPECT_EQ(counts.output_tokens, output);
  EXPECT_EQ(counts.cache_answers, 0u);
}

TEST_F(EngineCall, RefusalsBeforeTheRunSendNothing) {
  FakeEnvironment env(environment("/refusals"));
  auto e = EngineBuilder::from_env().value().no_cache().build();
  ASSERT_TRUE(e) << e.error().message();
  const auto q = question_of(R"({"decide":"Is it red?"})");
  options::CallOptions shared;
  shared.context = "a shared page";
  // The shared context is refused first, before the record is even checked.
  auto with_context = e->keyed(q, "a red apple", std::move(shared));
  ASSERT_FALSE(with_context);
  EXPECT_EQ(with_context.error().message(),
            "a single-document call does not take a shared context");
  auto blank = e->keyed(q, " \n ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "evidence is text, not white space");
  // A refusal before the run has no facts, and nothing reaches the fake.
  EXPECT_EQ(blank.error().facts(), nullptr);
  EXPECT_EQ(requests().size(), 0u);
}

// Every door that takes text from the caller refuses text that is not
// UTF-8 before anything is sent: the backend would refuse such a body with
// 400 only after the request was paid for.
TEST_F(EngineCall, TextThatIsNotUtf8IsRefusedBeforeAnyRequest) {
  FakeEnvironment env(environment("/not-utf8"));
  auto e = EngineBuilder::from_env().value().no_cache().build();
  ASSERT_TRUE(e) << e.error().message();
  const auto q = question_of(R"({"decide":"Is it red?"})");
  // Byte FF never occurs in UTF-8, so the record, and the shared context below, fail the
  // well-formed check.
  const std::string bad = "a red \xff apple";
  options::CallOptions shared;
  shared.context = "a shared \xff page";
  // The first result of a stream, which must be its refusal.
  auto first_of = [](auto stream) -> std::optional<error::Error> {
    auto pulled = stream->pull();
    if (!pulled || pulled->has_value()) return std::nullopt;
    return std::move(pulled->error());
  };
  auto failure = [](auto got) -> std::optional<error::Error> {
    if (got) return std::nullopt;
    return std::move(got.error());
  };
  const auto set = set::QuestionSetBuilder().question("red", q).value().build().value();
  struct Case {
    std::string_view name;
    std::function<std::optional<error::Error>()> call;
    std::string_view message;
  };
  // Every door names what it refused in the message, from a record and a shared context to a
  // question file, a kind name and a relation entity.
  const Case cases[] = {
      {"keyed", [&] { return failure(e->keyed(q, bad, {})); }, "a record is not valid UTF-8"},
      {"decide_many",
       [&] { return first_of(e->decide_many_with(q, batch::Records<std::string>::of({bad}), {})); },
       "a record is not valid UTF-8"},
      {"details_many",
       [&] { return first_of(e->details_many_with(q, batch::Records<std::string>::of({bad}), {})); },
       "a record is not valid UTF-8"},
      {"annotate",
       [&] { return first_of(e->annotate_with(set, batch::Records<std::string>::of({bad}), {})); },
       "a record is not valid UTF-8"},
      {"a shared context",
       [&] {
         return first_of(
             e->decide_many_with(q, batch::Records<std::string>::of({"fine"}), shared));
       },
       "the shared context is not valid UTF-8"},
      {"a question file with byte FF in a string",
       [&] { return failure(question::Question::from_json("{\"decide\":\"red \xff?\"}")); },
       "a question file is not valid UTF-8"},
      {"a question text", [&] { return failure(question::Question::find("which \xff?")); },
       "a question is not valid UTF-8"},
      {"recognize",
       [&] {
         auto r = recognize::RecognizeBuilder()
                      .kind(recognize::Kind::make("PERSON").value())
                      .value()
                      .build()
                      .value();
         return failure(e->recognize_with(r, bad, {}));
       },
       "the text to recognize is not valid UTF-8"},
      {"a kind name", [&] { return failure(recognize::Kind::make("PER\xffSON")); },
       "a kind is not valid UTF-8"},
      {"a relation entity", [&] { return failure(relate::Entity::make("Ada \xff", "person")); },
       "a relation entity's name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<error::Error> refused;
    // The watchdog bounds each case, so a stream that never gives its first result fails the test
    // instead of hanging it.
    test::with_watchdog([&] { refused = c.call(); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), error::Kind::Usage);
    EXPECT_EQ(refused->message(), c.message);
  }
  // No case sent anything: each refusal came before a request.
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(EngineCall, ATokenCancelledDuringTheCallCancelsItEvenWithItsRow) {
  FakeEnvironment env(environment("/cancelled"));
  auto e = EngineBuilder::from_env().value().no_cache().build();
  ASSERT_TRUE(e) << e.error().message();
  const options::CancelToken token = options::CancelToken::make();
  options::CallOptions o;
  o.cancel = token;
  // The observer sees the row arrive, then the caller cancels.
  o.observer = [token](const results::observation::RecordObservation&) { token.cancel(); };
  auto call = e->keyed(question_of(R"({"decide":"Is it red?"})"), "a red apple", std::move(o));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(call.error().message(), "the call was cancelled");
  // Even with its row in hand, the call ends cancelled because the token is set at the end; the
  // facts show one request sent and no record counted.
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(call.error().facts()->requests_sent, 1u);
  EXPECT_EQ(call.error().facts()->records, 0u);
}

TEST_F(EngineCall, ANonPrivateDefaultCacheIsRefusedByTheFirstCall) {
  const auto cache = home_ / "Library/Caches/velquorin";
  std::filesystem::create_directories(cache);
  // Mode 0755 lets group and others read the default cache folder, which the first call's privacy
  // check rejects.
  ASSERT_EQ(::chmod(cache.c_str(), 0755), 0);
  FakeEnvironment env(environment("/not-private"));
  auto e = EngineBuilder::from_env().value().build();
  // Building does not look at the folder; the refusal comes only when a call opens the store.
  ASSERT_TRUE(e) << "the folder is not looked at while building: " << e.error().message();
  auto call = e->keyed(question_of(R"({"decide":"Is it red?"})"), "a red apple", {});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), error::Kind::Local);
  EXPECT_EQ(call.error().message(),
            "the default cache folder is not private; set its permissions to 0700 or use no_cache");
  ASSERT_NE(call.error().facts(), nullptr);
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(EngineCall, EachSpendingLimitStopsACall) {
  // Send budgets count for the whole process and never reset: each limit
  // is spent in a child of our own.
  const auto q = question_of(R"({"decide":"Is it red?"})");
  const int requests_code = test::run_in_child([&]() -> int {
    FakeEnvironment env(environment("/total-requests"));
    auto b = EngineBuilder::from_env().value();
    // A request total of 1: the first call spends it, and the second is refused before sending,
    // with zero requests in its facts.
    b.set_max_requests_total(1);
    auto e = std::move(b).no_cache().build();
    CHILD_CHECK(e.has_value());
    CHILD_CHECK(e->keyed(q, "a red apple", {}).has_value());
    auto second = e->keyed(q, "a blue sky", {});
    CHILD_CHECK(!second.has_value());
    CHILD_CHECK(second.error().message() == "the process send budget was spent before a request");
    CHILD_CHECK(second.error().facts() != nullptr && second.error().facts()->requests_sent == 0);
    return 0;
  });
  EXPECT_EQ(requests_code, 0);
  const int tokens_code = test::run_in_child([&]() -> int {
    FakeEnvironment env(
        environment("/estimated-tokens", {{"VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL", "1"}}));
    auto e = EngineBuilder::from_env().value().no_cache().build();
    CHILD_CHECK(e.has_value());
    auto refused = e->keyed(q, "a red apple", {});
    CHILD_CHECK(!refused.has_value());
    CHILD_CHECK(refused.error().detail().denial.has_value());
    return 0;
  });
  EXPECT_EQ(tokens_code, 0);
  // The fake's log holds only the first child's single request: the second child's was denied
  // before it was sent.
  EXPECT_EQ(requests().size(), 1u) << "only the first call of the request limit was sent";
}

}  // namespace
}  // namespace velquorin::public_
