// The decisions asker through whole runs against the fake backend: every
// question kind for one and several records, failed questions, refusals
// before anything is sent, the public errors of failed records, and what an
// observer sees of each record.
#include "public/asking.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/json.h"
#include "core/render.h"
#include "engine/facade.h"
#include "engine/pipeline/ask_all.h"
#include "public/bulk.h"
#include "public/options.h"
#include "public/results.h"
#include "public/results/member.h"
#include "public/results/observation.h"
#include "testing/fake_backend.h"
#include "testing/planned_backend.h"
#include "testing/temp_folder.h"

namespace velquorin::public_::asking {
namespace {

namespace facade = velquorin::engine::facade;
namespace pipeline = velquorin::engine::pipeline;
using core::json::Json;
using velquorin::test::FakeBackend;

using Rows = std::vector<pipeline::RowResult<Decisions>>;

// Parses a question from its JSON text; when parsing fails, the test is marked failed and the
// failure message shows the text.
question::Question question_of(std::string_view json) {
  auto q = question::Question::from_json(json);
  EXPECT_TRUE(q.has_value()) << json;
  return std::move(*q);
}

// Numbers the records from 0 in input order; each number becomes the Text's index, which
// Decisions::record reports.
std::vector<Text> texts(std::vector<std::string> records) {
  std::vector<Text> out;
  for (std::size_t i = 0; i < records.size(); ++i) out.push_back(Text{records[i], i});
  return out;
}

// Fixture over the planned fake backend; engine(), requests() and fake_ come from PlannedBackend.
class Asking : public velquorin::test::PlannedBackend {
 protected:
  // Runs one whole ask_all call over `inputs` with an Eager host and collects each record's row
  // result; `stop` defaults to a fresh Cancel.
  Rows run(const facade::Engine& e, Decisions& asker, std::vector<Text> inputs,
           const velquorin::engine::Cancel& stop = velquorin::engine::Cancel()) {
    Rows rows;
    using Host = pipeline::Eager<Text, Decided, Miss>;
    facade::CallSettings call;
    // Copied from the asker, so the call's settings agree with how asks() plans each record.
    call.shared_context = asker.shares_context();
    auto ran = e.ask_all(
        asker, call,
        [&](pipeline::Port<Text, Miss> port) {
          return Host(std::move(port), std::move(inputs), [&](std::size_t n, auto r) {
            // Rows must reach the sink in input order: the n-th row arrives when exactly n rows
            // have been collected.
            EXPECT_EQ(n, rows.size());
            rows.push_back(std::move(r));
            return false;
          });
        },
        stop);
    // The call itself must succeed even when single records fail; record failures show up only in
    // `rows`.
    EXPECT_TRUE(ran.has_value());
    return rows;
  }

  // One record asked `q` on a fresh engine at `path`.
  Rows ask(std::string_view path, const question::Question& q, std::vector<std::string> records,
           std::optional<core::text::Evidence> context = std::nullopt) {
    // Each use asks on a fresh engine at its own path, with no profile.
    auto e = engine(path);
    Decisions asker = Decisions::make(e->settings().backend, std::nullopt, q, std::move(context));
    return run(*e, asker, texts(std::move(records)));
  }

};

// The judged value of an answered row.
results::Judgment value_of(const pipeline::RowResult<Decisions>& row,
                           const question::Question& q) {
  // Reads the answered row through the question's own threshold and converts the judgment into its
  // public form.
  EXPECT_TRUE(row.has_value());
  auto judged = row->judgment(q.threshold());
  EXPECT_TRUE(judged.has_value());
  return results::Judgment::of(judged->value);
}

TEST_F(Asking, EveryKindAnswersOneRecord) {
  // The fake answers yes/no questions with 0.75 and spreads every
  // distribution evenly.
  struct Case {
    std::string_view name, question;
    std::size_t asks;
    results::Judgment value;
    results::Probabilities probabilities;
  };
  using J = results::Judgment;
  using core::answer::Entry;
  // With the fake's 0.75: a plain decide is yes (0), the band 0.7:0.8 contains 0.75 so it is
  // undecided (2), and a cut at 0.9 is above it so it is no (1). An even two-way choice picks
  // nothing. Each tag label at 0.75 is kept, over three asks. The even spread over three levels is
  // expected to score 1.0.
  const std::vector<Case> cases = {
      {"decide", R"({"decide":"is it red?"})", 1, J{J::Decision{0}}, {0.75}},
      {"banded", R"({"decide":"is it red?","threshold":"0.7:0.8"})", 1, J{J::Decision{2}}, {0.75}},
      {"cut above", R"({"decide":"is it red?","threshold":0.9})", 1, J{J::Decision{1}}, {0.75}},
      {"choose", R"({"choose":"which?","options":["a","b"]})", 1, J{J::Choice{std::nullopt}},
       {std::vector<Entry>{{"a", 0.5}, {"b", 0.5}}}},
      {"tag", R"({"tag":"which?","labels":["a","b","c"]})", 3,
       J{J::Tags{{"a", "b", "c"}}},
       {std::vector<Entry>{{"a", 0.75}, {"b", 0.75}, {"c", 0.75}}}},
      {"score", R"({"score":"how?","levels":["low","mid","high"]})", 1, J{J::Score{1.0}},
       {std::vector<Entry>{{"low", 1.0 / 3}, {"mid", 1.0 / 3}, {"high", 1.0 / 3}}}},
  };
  // Gives each case its own engine path.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const question::Question q = question_of(c.question);
    Rows rows = ask("/asking-kind-" + std::to_string(n++), q, {"a red apple"});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].has_value());
    const Decided& d = *rows[0];
    EXPECT_EQ(value_of(rows[0], q), c.value);
    EXPECT_EQ(results::Probabilities::of(*d.outcome.answer()), c.probabilities);
    EXPECT_EQ(d.requests.size(), c.asks);
    // The receipt's key is the first request digest.
    EXPECT_EQ(d.answered.key, d.requests.front());
    EXPECT_EQ(d.answered.reply.model, "zil-1.13.0");
    EXPECT_EQ(d.answered.reply.outcomes.size(), 1u);
    EXPECT_TRUE(d.answered.reply.usage.has_value());
    // Even the three-label tag question is one request on the wire, although it has three digests.
    EXPECT_EQ(d.answered.requests, 1u);
    EXPECT_FALSE(d.answered.cached);
    // Without a shared context the record is the request's state, not part
    // of the question.
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    const std::string body = sent[0].member("body")->as_string();
    EXPECT_NE(body.find("a red apple"), std::string::npos);
    EXPECT_EQ(body.find("The text is"), std::string::npos);
    // Resets the fake so the next case sees only its own request.
    ASSERT_TRUE(fake_->reset().has_value());
  }
}

// The second run over the same three records comes wholly from the cache under the temp folder:
// each row is cached, sends no request, keeps the same digests, and the fake's request count does
// not grow.
TEST_F(Asking, SeveralRecordsComeBackInOrderAndARepeatComesFromTheCache) {
  velquorin::test::TempFolder home;
  facade::Storage cache{.write = home.path() / "cache", .read = home.path() / "cache",
                        .no_replay = false, .private_check = false};
  auto e = engine("/asking-several", cache);
  const question::Question q = question_of(R"({"tag":"which?","labels":["x","y"]})");
  Decisions asker = Decisions::make(e->settings().backend, std::nullopt, q, std::nullopt);
  const std::vector<std::string> records = {"one", "two", "three"};
  Rows first = run(*e, asker, texts(records));
  ASSERT_EQ(first.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& row : first) {
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->requests.size(), 2u);
    EXPECT_FALSE(row->answered.cached);
    keys.push_back(row->requests.front());
  }
  // Different records ask different questions.
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  const std::size_t sent = requests().size();

  Rows again = run(*e, asker, texts(records));
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(again[i].has_value());
    EXPECT_TRUE(again[i]->answered.cached);
    EXPECT_EQ(again[i]->answered.requests, 0u);
    EXPECT_EQ(again[i]->requests, first[i]->requests);
  }
  EXPECT_EQ(requests().size(), sent);
}

// With a shared context, the context text is sent as the evidence and each record appears quoted
// in front of the question.
TEST_F(Asking, ASharedContextIsTheStateAndEachRecordIsQuoted) {
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  Rows rows = ask("/asking-context", q, {"apple", "cherry"},
                  core::text::Evidence::make("Fruit from the market.").value());
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) ASSERT_TRUE(row.has_value());
  std::string bodies;
  for (const Json& r : requests()) bodies += r.member("body")->as_string();
  EXPECT_NE(bodies.find("Fruit from the market."), std::string::npos);
  EXPECT_NE(bodies.find(R"(The text is \"apple\". is it red?)"), std::string::npos);
  EXPECT_NE(bodies.find(R"(The text is \"cherry\". is it red?)"), std::string::npos);
}

TEST_F(Asking, AFailedAnswerKeepsItsRowWithTheCause) {
  struct Case {
    std::string_view name, answer;
    core::reply::BackendFailureCause cause;
  };
  using C = core::reply::BackendFailureCause;
  const Case cases[] = {
      {"no probability", R"({"type":"noul"})", C::MissingProbability},
      {"outside 0 to 1", R"({"type":"noul","noul":1.5})", C::InvalidProbability},
      {"wrong shape", R"({"type":"choice","probabilities":{"a":1.0}})", C::WrongKind},
  };
  const question::Question q = question_of(R"({"tag":"which?","labels":["red","round"]})");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets before scripting, so the one scripted reply answers this case's single request.
    ASSERT_TRUE(fake_->reset().has_value());
    ASSERT_TRUE(
        fake_->script(R"([{"answers":{"q1":)" + std::string(c.answer) + "}}]").has_value());
    // A reply whose every answer failed is refused as a whole: the second
    // label's answer keeps the reply, and the first fails the tag question.
    Rows rows = ask("/asking-failed-" + std::to_string(n++), q, {"a red apple"});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(requests().size(), 1u);
    ASSERT_FALSE(rows[0].has_value());
    // The failure path is Failed::Miss, then Miss::Unanswered, then the kept Decided.
    auto* miss = std::get_if<Failed::Miss>(&rows[0].error().value);
    ASSERT_NE(miss, nullptr);
    auto* unanswered = std::get_if<Miss::Unanswered>(&miss->value.value);
    ASSERT_NE(unanswered, nullptr);
    const Decided& d = unanswered->decided;
    EXPECT_FALSE(d.outcome.answered());
    EXPECT_EQ(d.outcome.cause(), c.cause);
    EXPECT_FALSE(d.judgment(q.threshold()).has_value());
    auto member = d.member(q.threshold());
    ASSERT_FALSE(member.has_value());
    // The defect's message carries a "defect: " prefix.
    EXPECT_EQ(member.error().message(), "defect: a failed question has no member");
    // A failed row can still be observed: it reports its cause and one failed question, but no
    // answer and no probabilities.
    auto observed = d.observed(q, "https://x.test/vantoline");
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->failed, c.cause);
    EXPECT_EQ(observed->failed_questions, 1u);
    EXPECT_FALSE(observed->answer.has_value());
    EXPECT_FALSE(observed->probabilities.has_value());
    // One request digest per label, even though one request carried both.
    EXPECT_EQ(observed->requests, d.requests);
    EXPECT_EQ(observed->requests.size(), 2u);
    // failure() turns the Unanswered miss into backend_failed().
    const error::Error e = failure(std::move(rows[0].error()));
    EXPECT_EQ(e.kind(), error::Kind::Backend);
    EXPECT_EQ(e.message(), "a backend question failed in a batch");
    EXPECT_FALSE(e.retryable());
  }
}

// The blank record is refused in asks(), and failure() returns its usage error unchanged.
TEST_F(Asking, RefusedRecordsSendNothing) {
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  Rows rows = ask("/asking-blank", q, {"   \n\t"});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_FALSE(rows[0].has_value());
  const error::Error e = failure(std::move(rows[0].error()));
  EXPECT_EQ(e.kind(), error::Kind::Usage);
  EXPECT_EQ(e.message(), "evidence is text, not white space");

  // A record too large for the profile fails with the profile's own error.
  auto eng = engine("/asking-profile");
  // A profile named "small" that allows 8 evidence bytes, with its other limits unset.
  core::backend_profile::BackendProfile small{
      core::backend_profile::ProfileName::make("small").value(), 8, std::nullopt, std::nullopt,
      std::nullopt};
  // Quoted beside a context, the record's size is checked against the
  // profile before anything is packed.
  Decisions quoted = Decisions::make(eng->settings().backend, small, q,
                                     core::text::Evidence::make("context").value());
  Rows limited;
  // The record is 32 bytes against a limit of 8. Beside a context it is refused while planning,
  // through batch_refusal, so nothing reaches the wire.
  limited = run(*eng, quoted, texts({"a record longer than eight bytes"}));
  ASSERT_EQ(limited.size(), 1u);
  ASSERT_FALSE(limited[0].has_value());
  const error::Error p = failure(std::move(limited[0].error()));
  // The engine's profile-limit error has kind Usage in its public form.
  EXPECT_EQ(p.kind(), error::Kind::Usage);
  EXPECT_NE(p.message().find("small"), std::string::npos) << p.message();
  EXPECT_TRUE(requests().empty());
}

// Here the engine itself carries the profile and there is no context, so the record becomes the
// evidence. It fails at packing as Failed::Pack with 32 bytes against 8, while "short" still gets
// its answer.
TEST_F(Asking, ARecordPastTheEnginesProfileFailsWithTheProfileLimit) {
  core::backend_profile::BackendProfile small{
      core::backend_profile::ProfileName::make("small").value(), 8, std::nullopt, std::nullopt,
      std::nullopt};
  auto e = engine("/asking-engine-profile", {}, small);
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  Decisions asker = Decisions::make(e->settings().backend, small, q, std::nullopt);
  Rows rows = run(*e, asker, texts({"a record longer than eight bytes", "short"}));
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_FALSE(rows[0].has_value());
  EXPECT_NE(std::get_if<Failed::Pack>(&rows[0].error().value), nullptr);
  const error::Error p = failure(std::move(rows[0].error()));
  EXPECT_EQ(p.kind(), error::Kind::Usage);
  EXPECT_EQ(p.message(), "profile small allows at most 8 evidence bytes; this request has 32");
  EXPECT_TRUE(rows[1].has_value());
}

// The first run caches the answers for labels x and y of "apple". Adding z reuses both digests but
// sends one request for z, so the row is not cached. A third run finds all three labels cached.
TEST_F(Asking, OneLiveAnswerAmongCachedOnesIsNotCached) {
  velquorin::test::TempFolder home;
  facade::Storage cache{.write = home.path() / "cache", .read = home.path() / "cache",
                        .no_replay = false, .private_check = false};
  auto e = engine("/asking-partly-cached", cache);
  const question::Question two = question_of(R"({"tag":"which?","labels":["x","y"]})");
  Decisions first = Decisions::make(e->settings().backend, std::nullopt, two, std::nullopt);
  Rows rows = run(*e, first, texts({"apple"}));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].has_value());

  const question::Question three = question_of(R"({"tag":"which?","labels":["x","y","z"]})");
  Decisions second = Decisions::make(e->settings().backend, std::nullopt, three, std::nullopt);
  Rows again = run(*e, second, texts({"apple"}));
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].has_value());
  EXPECT_FALSE(again[0]->answered.cached);
  EXPECT_EQ(again[0]->answered.requests, 1u);
  ASSERT_EQ(again[0]->requests.size(), 3u);
  EXPECT_EQ(again[0]->requests[0], rows[0]->requests[0]);
  EXPECT_EQ(again[0]->requests[1], rows[0]->requests[1]);

  Rows cached = run(*e, second, texts({"apple"}));
  ASSERT_EQ(cached.size(), 1u);
  ASSERT_TRUE(cached[0].has_value());
  EXPECT_TRUE(cached[0]->answered.cached);
}

// A scripted 401 fails the request, and failure() gives its engine error as kind Backend, with the
// status in the message.
TEST_F(Asking, AFailedRequestIsTheRecordsEngineError) {
  ASSERT_TRUE(fake_->script(R"([{"status":401}])").has_value());
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  Rows rows = ask("/asking-status", q, {"a red apple"});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_FALSE(rows[0].has_value());
  const error::Error e = failure(std::move(rows[0].error()));
  EXPECT_EQ(e.kind(), error::Kind::Backend);
  EXPECT_NE(e.message().find("401"), std::string::npos) << e.message();
}

// One case per Failed alternative, each checked against the error kind and message it must become.
TEST(AskingFailure, ConvertsEachFailedRecord) {
  namespace ee = velquorin::engine::error;
  using core::backend_profile::ProfileLimitKind;
  struct Case {
    std::string_view name;
    Failed failed;
    error::Kind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"miss with an error", Failed{Failed::Miss{Miss{error::Error::usage("no")}}},
                   error::Kind::Usage, "no"});
  // A profile refusal at packing must read exactly like the engine's ProfileLimit error built from
  // the same fields.
  cases.push_back({"profile limit",
                   Failed{Failed::Pack{core::pack::packer::PackError::Profile{
                       "small", ProfileLimitKind::RequestBytes, 100, 250}}},
                   error::Error::from(ee::ProfileLimit{"small", 100, ProfileLimitKind::RequestBytes,
                                                       250})
                       .kind(),
                   error::Error::from(ee::ProfileLimit{"small", 100, ProfileLimitKind::RequestBytes,
                                                       250})
                       .message()});
  // A request limit of 100 bytes with 250 found becomes a usage error that names the limit, the
  // unit and the size.
  cases.push_back(
      {"request limit",
       Failed{Failed::Pack{core::pack::packer::PackError::Limit{ProfileLimitKind::RequestBytes, 100,
                                                                250, false}}},
       error::Kind::Usage, "the context's request passes its limit of 100 request bytes: 250"});
  // A cancelled request keeps its Cancelled kind.
  cases.push_back({"request", Failed{Failed::Request{ee::Cancelled{}, 0, 0}},
                   error::Kind::Cancelled, error::Error::from(ee::Cancelled{}).message()});
  cases.push_back({"run", Failed{Failed::Run{ee::Status{503}}}, error::Kind::Backend,
                   error::Error::from(ee::Status{503}).message()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const error::Error e = failure(std::move(c.failed));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
  // A 503 status failure keeps the engine's retryable flag.
  EXPECT_TRUE(failure(Failed{Failed::Run{ee::Status{503}}}).retryable());
  using Refusal = core::pack::packer::PackError;
  // The same Limit mapping, with a question count: 3 allowed, 4 found.
  const error::Error limit =
      packed(Refusal{Refusal::Limit{ProfileLimitKind::Questions, 3, 4, true}});
  EXPECT_EQ(limit.kind(), error::Kind::Usage);
  EXPECT_EQ(limit.message(), "the context's request passes its limit of 3 questions: 4");
}

// Observation JSON texts and value events in the order the observer got them.
struct Seen {
  std::vector<std::string> events;
};

// Builds a Stop whose observer writes each event into `seen`, or throws when `fault` is set. An
// event without a question is a value event, written as "value <index>" plus the bare judged
// value; any other event is its serialized observation.
options::Stop stop_seeing(Seen& seen, bool fault = false) {
  options::CallOptions o;
  o.observer = [&seen, fault](const results::observation::RecordObservation& event) {
    if (fault) throw std::runtime_error("observer fault");
    if (event.question == nullptr) {
      std::string v = "value " + std::to_string(event.index);
      if (event.judged != nullptr) {
        v += " " + core::render::json_line(results::observation::bare(*event.judged)).value_or("?");
      }
      seen.events.push_back(v);
      return;
    }
    seen.events.push_back(results::observation::serialize(event).value());
  };
  return options::Stop::begin(std::move(o)).value();
}

// Three records with a blank one in the middle; each record is judged through bulk::judged, which
// reports to the observer.
TEST_F(Asking, JudgedRowsAreObservedQuestionFirst) {
  auto e = engine("/asking-observed");
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  Decisions asker = Decisions::make(e->settings().backend, std::nullopt, q, std::nullopt);
  Seen seen;
  options::Stop stop = stop_seeing(seen);
  Rows rows = run(*e, asker, texts({"apple", "  ", "cherry"}), stop.shared());
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::expected<facade::Judgment, error::Error>> judged;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    judged.push_back(bulk::judged(stop, q, e->settings().backend, i, std::move(rows[i])));
  }
  ASSERT_TRUE(judged[0].has_value());
  ASSERT_FALSE(judged[1].has_value());
  EXPECT_EQ(judged[1].error().message(), "evidence is text, not white space");
  ASSERT_TRUE(judged[2].has_value());
  EXPECT_EQ(judged[2]->answer, core::answer::Answer::yes_no(0.75));

  // The blank record is refused without an observation.
  ASSERT_EQ(seen.events.size(), 4u);
  EXPECT_EQ(seen.events[1], "value 0 true");
  EXPECT_EQ(seen.events[3], "value 2 true");
  const std::string url = e->settings().backend.url.text();
  const std::string digest =
      core::digest::question_sha256_with_profile(q.question(), q.threshold(), std::nullopt).value();
  for (std::size_t i : {0u, 2u}) {
    const Json event = Json::parse(seen.events[i == 0 ? 0 : 2]).value();
    const auto& members = event.as_object();
    std::vector<std::string> names;
    for (const auto& [name, value] : members) names.push_back(name);
    // An observation carries exactly these members.
    EXPECT_EQ(names, (std::vector<std::string>{"answer", "cached", "failed_questions", "index",
                                               "model", "position", "probabilities",
                                               "question_sha256", "requests", "requests_sent",
                                               "url", "usage"}));
    EXPECT_EQ(event.member("index")->as_number().as_unsigned(), i);
    // The row's single question is at position 0.
    EXPECT_EQ(event.member("position")->as_number().as_unsigned(), 0u);
    EXPECT_EQ(*event.member("answer"), Json(true));
    // The asker has no profile, so the digest is computed without one.
    EXPECT_EQ(event.member("question_sha256")->as_string(), digest);
    EXPECT_EQ(event.member("url")->as_string(), url);
    EXPECT_EQ(event.member("requests")->as_array().size(), 1u);
    // The one request digest is the receipt's key.
    EXPECT_EQ(event.member("requests")->as_array()[0].as_string(), judged[i]->answered.key);
  }
}

// The scripted reply gives no probability, so the tag question fails. It is observed once with the
// cause missing_probability and no value event, then judged to the backend error.
TEST_F(Asking, AFailedQuestionIsObservedThenFails) {
  ASSERT_TRUE(fake_->script(R"([{"answers":{"q1":{"type":"noul"}}}])").has_value());
  auto e = engine("/asking-observed-failed");
  const question::Question q = question_of(R"({"tag":"which?","labels":["red","round"]})");
  Decisions asker = Decisions::make(e->settings().backend, std::nullopt, q, std::nullopt);
  Seen seen;
  options::Stop stop = stop_seeing(seen);
  Rows rows = run(*e, asker, texts({"apple"}), stop.shared());
  ASSERT_EQ(rows.size(), 1u);
  auto judged = bulk::judged(stop, q, e->settings().backend, 0, std::move(rows[0]));
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().message(), "a backend question failed in a batch");
  ASSERT_EQ(seen.events.size(), 1u);
  const Json event = Json::parse(seen.events[0]).value();
  EXPECT_EQ(event.member("answer"), nullptr);
  EXPECT_EQ(event.member("probabilities"), nullptr);
  EXPECT_EQ(core::render::json_line(*event.member("failed")).value(),
            R"({"kind":"backend","cause":"missing_probability"})");
  EXPECT_EQ(event.member("failed_questions")->as_number().as_unsigned(), 1u);
}

// An observer that throws cancels its record. The Stop remembers the fault, and finish() throws
// the observer's exception again.
TEST_F(Asking, AnObserverFaultCancelsTheRecord) {
  auto e = engine("/asking-observer-fault");
  const question::Question q = question_of(R"({"decide":"is it red?"})");
  Decisions asker = Decisions::make(e->settings().backend, std::nullopt, q, std::nullopt);
  Seen seen;
  options::Stop stop = stop_seeing(seen, true);
  Rows rows = run(*e, asker, texts({"apple"}), stop.shared());
  ASSERT_EQ(rows.size(), 1u);
  auto judged = bulk::judged(stop, q, e->settings().backend, 0, std::move(rows[0]));
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(judged.error().message(), "the call was cancelled");
  EXPECT_TRUE(stop.observer_panicked());
  EXPECT_THROW(stop.finish(std::expected<int, error::Error>(1)), std::runtime_error);
}

// Without an observer the row is still judged; an even three-way choice picks nothing.
TEST_F(Asking, WithoutAnObserverNothingIsObserved) {
  auto e = engine("/asking-unobserved");
  const question::Question q = question_of(R"({"choose":"which?","options":["a","b","c"]})");
  Decisions asker = Decisions::make(e->settings().backend, std::nullopt, q, std::nullopt);
  options::Stop stop = options::Stop::begin(options::CallOptions{}).value();
  EXPECT_FALSE(stop.has_observer());
  Rows rows = run(*e, asker, texts({"apple"}), stop.shared());
  ASSERT_EQ(rows.size(), 1u);
  auto judged = bulk::judged(stop, q, e->settings().backend, 0, std::move(rows[0]));
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(judged->value, core::answer::Value::pick(std::nullopt));
}

// Details of a scored row: the level is "low", there is no confidence and no scalar, and the
// document has no "input" member.
TEST_F(Asking, DetailsOfAnAnsweredRow) {
  const question::Question q = question_of(R"({"score":"how?","levels":["low","mid","high"]})");
  Rows rows = ask("/asking-details", q, {"apple"});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].has_value());
  auto judgment = rows[0]->judgment(q.threshold()).value();
  const std::string url = "https://x.test/vantoline";
  auto details = results::Details::of(judgment, q, url, std::nullopt, rows[0]->requests);
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->level, "low");
  EXPECT_EQ(details->answer, results::Judgment{results::Judgment::Score{1.0}});
  EXPECT_FALSE(details->confidence.has_value());
  EXPECT_EQ(details->requests, rows[0]->requests);
  EXPECT_EQ(details->url, url);
  EXPECT_EQ(details->model, "zil-1.13.0");
  EXPECT_FALSE(details->scalar.has_value());
  const Json doc = Json::parse(details->to_json()).value();
  EXPECT_EQ(doc.member("input"), nullptr);
  EXPECT_EQ(doc.member("meta")->member("question_sha256")->as_string(), details->question_sha256);

  // A member with its record has the record in its document and a second
  // document without it; a call batch that differs from the question's
  // raises a batch warning.
  auto member = rows[0]->member(q.threshold()).value();
  // Details of a member together with its record: the full document carries "input", and the
  // scalar document leaves it out.
  auto with_record = results::Details::of_member(member, "apple", q, url, std::nullopt, 0,
                                                 std::nullopt);
  ASSERT_TRUE(with_record.has_value());
  const Json full = Json::parse(with_record->document).value();
  EXPECT_EQ(*full.member("input"), Json("apple"));
  ASSERT_TRUE(with_record->scalar.has_value());
  EXPECT_EQ(Json::parse(*with_record->scalar).value().member("input"), nullptr);
}

}  // namespace
}  // namespace velquorin::public_::asking
