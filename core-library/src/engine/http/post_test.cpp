#include "engine/http/post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result/attempt.h"
#include "engine/cancel.h"
#include "engine/http/client.h"
#include "engine/limits.h"
#include "engine/usage.h"
#include "testing/fake_backend.h"

namespace velquorin::engine::http {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using core::result::attempt::AttemptObservation;
using core::result::attempt::AttemptOutcome;
using test::FakeBackend;

std::string json_text(std::string_view text) {
  std::string out;
  core::json::write_string(out, text);
  return out;
}

constexpr std::string_view kPostBody =
    R"({"state":"Great phone","model":"m1","questions":{"q1":{"type":"noul",)"
    R"("instructions":"Is it positive?","criteria":{"true":"praise"}}}})";

// The one test of a refused 400 reply, as every attempt reads it.
TEST(MaxTokensReply, TellsMaxTokensFromOtherStatus) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string body;
    bool max_tokens;
  };
  const std::string exact = R"({"detail":{"error_type":"max_tokens_exceeded"}})";
  std::string padded = R"({"detail":{"error_type":"max_tokens_exceeded"},"pad":")";
  padded.append(4096 - padded.size() - 2, 'x').append("\"}");
  // Appended: GCC 12 at -O3 reports a false -Wrestrict overlap in an insert.
  std::string over = padded.substr(0, padded.size() - 2);
  over += "x\"}";
  const Case cases[] = {
      {"exact", 400, exact, true},
      {"with other members", 400,
       R"( {"x":1,"detail":{"message":"too long","error_type":"max_tokens_exceeded"}} )", true},
      {"at 4096 bytes", 400, padded, true},
      {"past 4096 bytes", 400, over, false},
      {"other status", 413, exact, false},
      {"other type", 400, R"({"detail":{"error_type":"invalid"}})", false},
      {"detail not an object", 400, R"({"detail":"max_tokens_exceeded"})", false},
      {"type at top", 400, R"({"error_type":"max_tokens_exceeded"})", false},
      {"not an object", 400, R"(["max_tokens_exceeded"])", false},
      {"not json", 400, "max_tokens_exceeded", false},
      {"empty", 400, "", false},
      {"not UTF-8", 400, "{\"detail\":{\"error_type\":\"max_tokens_exceeded\"},\"x\":\"\xFF\"}",
       false},
  };
  ASSERT_EQ(padded.size(), 4096u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_max_tokens(c.status, c.body), c.max_tokens);
  }
}

// A clock that runs `kFactor` times faster than the real one: back-off waits
// of seconds pass in milliseconds, while the order of events stays real.
class FastClock final : public clock::Clock {
 public:
  static constexpr long long kFactor = 100;
  clock::Instant now() const noexcept override {
    const auto real = std::chrono::steady_clock::now() - start_;
    return origin_ + std::chrono::duration_cast<clock::Duration>(real) * kFactor;
  }
  void sleep_for(clock::Duration d) const override {
    if (d > clock::Duration::zero()) std::this_thread::sleep_for(d / kFactor);
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const clock::Instant origin_ = clock::Instant(clock::Duration(1'000'000'000'000LL));
};

// One fake backend for the whole suite: starting one costs a Python start.
// Every test posts to a path of its own, since gates and pacing slots are
// keyed by the address and never removed.
class Posting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = FakeBackend::start();
    if (started) backend_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(backend_, nullptr) << "the fake backend did not start";
    ASSERT_TRUE(backend_->reset().has_value());
    cancel_.token().set_clock(clock_);
    cancel_.context().set_request_digest(std::make_shared<const std::string>(64, 'a'));
    cancel_.context().set_observer(std::make_shared<const AttemptObserver>(
        [this](const AttemptObservation& seen) { on_attempt(seen); }));
  }

  // The endpoint of this test alone.
  std::string url() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return backend_->origin() + "/t/" + info->name() + "/vantoline";
  }
  void script(std::string_view steps) { ASSERT_TRUE(backend_->script(steps).has_value()); }
  // Requests the backend received on this test's path.
  std::size_t received() {
    auto log = backend_->log();
    if (!log) return 0;
    std::size_t n = 0;
    const std::string path = url().substr(backend_->origin().size());
    for (const Json& r : log->member("requests")->as_array()) {
      if (r.member("path")->as_string() == path) ++n;
    }
    return n;
  }

  PostRequest request(const std::string& url, std::uint32_t max_retries = 0) const {
    return PostRequest{.base = 1s,
                       .url = url,
                       .body = kPostBody,
                       .key = std::make_shared<const Key>("k-123"),
                       .max_retries = max_retries};
  }
  std::expected<HttpAnswer, error::Error> post(const PostRequest& r) {
    return post_with_limits(client_, r, cancel_, *counters_, attempts_, limits_);
  }

  std::vector<AttemptObservation> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static FakeBackend* backend_;
  FastClock clock_;
  limits::Limits limits_{clock_};
  Client client_ = Client::with_roots(20s, false, std::nullopt);
  Cancel cancel_;
  std::shared_ptr<usage::Counters> counters_ = usage::Counters::make(std::nullopt);
  std::atomic<std::uint64_t> attempts_{0};
  // Runs on the posting thread after each attempt, before its back-off.
  std::function<void(const AttemptObservation&)> after_attempt_;

 private:
  void on_attempt(const AttemptObservation& a) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(a);
    }
    if (after_attempt_) after_attempt_(a);
  }
  std::mutex mutex_;
  std::vector<AttemptObservation> seen_;
};

FakeBackend* Posting::backend_ = nullptr;

TEST_F(Posting, RetriesRetryableStatusesAfterJitteredBackOff) {
  const std::string u = url();
  script(R"([{"status":503},{"status":503}])");
  // Each wait is drawn in the upper half of its base (1 s, then 2 s) and
  // closes the endpoint's gate; seen by the attempt's observer, the gate
  // is closed from the end of the attempt for that long.
  std::vector<clock::Instant> ended;
  std::vector<std::optional<backoff::Gate>> gate_at;
  after_attempt_ = [&](const AttemptObservation&) {
    ended.push_back(clock_.now());
    gate_at.push_back(limits_.gates.gate(u));
  };
  auto answer = post(request(u, 3));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(Json::parse(answer->body).has_value());
  ASSERT_EQ(ended.size(), 3u);
  ASSERT_TRUE(gate_at[0].has_value());
  ASSERT_TRUE(gate_at[1].has_value());
  const auto closed_for = [&](std::size_t i) {
    return clock::until(ended[i], gate_at[i]->closed_until.value());
  };
  const clock::Duration slack = 200ms;  // the fast clock runs on meanwhile
  EXPECT_GE(closed_for(0), 500ms - slack);
  EXPECT_LE(closed_for(0), 1s + slack);
  EXPECT_GE(closed_for(1), 1s - slack);
  EXPECT_LE(closed_for(1), 2s + slack);
  EXPECT_FALSE(limits_.gates.gate(u)->retry_after.has_value());

  // Every attempt counted once, the retries as retries too.
  EXPECT_EQ(attempts_.load(), 3u);
  EXPECT_EQ(received(), 3u);
  EXPECT_EQ(counters_->totals().requests_sent, 3u);
  EXPECT_EQ(counters_->totals().retries, 2u);
  const auto attempts = seen();
  ASSERT_EQ(attempts.size(), 3u);
  const std::uint16_t statuses[] = {503, 503, 200};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i].ordinal, i + 1);
    EXPECT_EQ(attempts[i].status, statuses[i]);
    EXPECT_EQ(attempts[i].outcome, i < 2 ? AttemptOutcome::Status : AttemptOutcome::Ok);
  }
  EXPECT_EQ(limits_.widths.in_use(), 0u);
}

// The attempt observer may wait for the consumer (its channel holds 32
// events); the attempt's width permit is given back before it is called,
// so the requests of every other call still get permits meanwhile.
TEST_F(Posting, TheAttemptObserverRunsWithoutAWidthPermit) {
  const std::string u = url();
  script(R"([{"status":503},{}])");
  std::vector<std::uint64_t> in_use;
  after_attempt_ = [&](const AttemptObservation&) { in_use.push_back(limits_.widths.in_use()); };
  ASSERT_TRUE(post(request(u, 1)).has_value());
  EXPECT_EQ(in_use, (std::vector<std::uint64_t>{0, 0}));
}

TEST_F(Posting, GivesUpAfterItsRetries) {
  const std::string u = url();
  script(R"([{"status":502,"repeat":3}])");
  auto answer = post(request(u, 1));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), error::Error(error::Status{502}));
  EXPECT_EQ(received(), 2u);
  EXPECT_EQ(attempts_.load(), 2u);
  // The gate is closed after the last attempt too.
  EXPECT_TRUE(limits_.gates.gate(u).has_value());
}

// A 429 naming its wait closes the endpoint's gate with a Retry-After
// record (the first "retry-after-ms" counts); another request to the
// endpoint goes out only once that wait is over.
TEST_F(Posting, RetryAfterClosesTheGateForOtherRequests) {
  const std::string u = url();
  script(R"([{"status":429,"headers":[["retry-after-ms","1500"],["retry-after-ms","60000"]]}])");
  auto first = post(request(u));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), error::Error(error::Status{429}));
  const auto gate = limits_.gates.gate(u);
  ASSERT_TRUE(gate && gate->retry_after && gate->retry_after->until);
  EXPECT_EQ(gate->retry_after->status, 429);
  const clock::Instant reopens = *gate->retry_after->until;
  EXPECT_LE(clock::until(clock_.now(), reopens), 1500ms);

  clock::Instant sent_at{};
  after_attempt_ = [&](const AttemptObservation&) { sent_at = clock_.now(); };
  auto second = post(request(u));
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(sent_at, reopens);
  EXPECT_EQ(received(), 2u);
}

// A wait longer than the request may wait fails the request at once, and
// every later request to the endpoint at its gate, sending nothing.
TEST_F(Posting, RetryAfterBeyondReachFailsAtTheGate) {
  const std::string u = url();
  script(R"([{"status":429,"headers":[["retry-after","120"]]}])");
  client_ = Client::with_roots(30s, false, std::nullopt);
  auto first = post(request(u, 3));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), error::Error(error::Status{429}));
  auto second = post(request(u, 3));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), error::Error(error::Status{429}));
  EXPECT_EQ(received(), 1u);
  EXPECT_EQ(attempts_.load(), 1u);
  EXPECT_EQ(counters_->totals().requests_sent, 1u);
}

TEST_F(Posting, RefusalsThatAreNotRetried) {
  const std::string max_tokens = R"({"detail":{"error_type":"max_tokens_exceeded"}})";
  const std::string padded = max_tokens + std::string(4097 - max_tokens.size(), ' ');
  struct Case {
    std::string_view name;
    std::string step;
    error::Error error;
  };
  const Case cases[] = {
      {"too large", R"({"status":413})", error::Status{413}},
      {"max tokens", R"({"status":400,"body":)" + json_text(max_tokens) + "}",
       error::MaxTokensExceeded{}},
      {"max tokens over 4096 bytes", R"({"status":400,"body":)" + json_text(padded) + "}",
       error::Status{400}},
      {"another error type",
       R"({"status":400,"reply":{"detail":{"error_type":"invalid_request"}}})", error::Status{400}},
      {"redirect", R"({"status":302,"headers":[["location","/elsewhere"]]})", error::Status{302}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string u = url() + "/" + std::string(c.name.substr(0, 3));
    ASSERT_TRUE(backend_->reset().has_value());
    script("[" + c.step + "]");
    const std::uint64_t before = attempts_.load();
    auto answer = post(request(u, 3));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(attempts_.load(), before + 1);
    EXPECT_FALSE(limits_.gates.gate(u).has_value());
  }
}

TEST_F(Posting, ReplyLimitIsEightTimesTheBodyAndOneMebibyte) {
  const std::string u = url();
  const std::uint64_t limit = reply_limit(kPostBody.size());
  EXPECT_EQ(limit, 8 * kPostBody.size() + 1'048'576);
  EXPECT_EQ(reply_limit(std::numeric_limits<std::uint64_t>::max() / 4),
            std::numeric_limits<std::uint64_t>::max());
  script(R"([{"body":"{}","pad_to":)" + std::to_string(limit) + R"(},{"body":"{}","pad_to":)" +
         std::to_string(limit + 1) + "}]");
  auto exact = post(request(u));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), limit);
  auto over = post(request(u));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), error::Error(error::ReplyTooLarge{limit}));
  const auto attempts = seen();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].outcome, AttemptOutcome::Transport);
  EXPECT_EQ(attempts[1].status, 200);
}

// The service time and the request id count only when they occur once.
TEST_F(Posting, ObservesHeadersThatOccurOnce) {
  const std::string u = url();
  script(R"([
    {"headers":[["x-envoy-upstream-service-time","42"],["x-dolvenra-request-id","req-1.a_b"]]},
    {"headers":[["x-envoy-upstream-service-time","42"],["X-Envoy-Upstream-Service-Time","43"],
                ["x-dolvenra-request-id","req-1"],["x-dolvenra-request-id","req-2"]]},
    {"headers":[["x-envoy-upstream-service-time","4x"],["x-dolvenra-request-id","Great"]]}
  ])");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post(request(u)).has_value());
  const auto attempts = seen();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].server_ms, 42u);
  EXPECT_EQ(attempts[0].request_id, "req-1.a_b");
  EXPECT_EQ(attempts[1].server_ms, std::nullopt);
  EXPECT_EQ(attempts[1].request_id, std::nullopt);
  // Not digits; and an id that occurs in the body sent.
  EXPECT_EQ(attempts[2].server_ms, std::nullopt);
  EXPECT_EQ(attempts[2].request_id, std::nullopt);
}

TEST(ResponseInfo, KeepsOnlyIdsThatShowNothingSent) {
  const std::string url = "http://127.0.0.1:9/v1/vantoline";
  const PostRequest r{.url = url, .body = kPostBody, .key = std::make_shared<const Key>("sk-77")};
  struct Case {
    std::string_view name;
    std::optional<std::string_view> id;
    bool kept;
  };
  const std::string long_id(129, 'a');
  const Case cases[] = {
      {"plain", "abc-123._X", true},
      {"128 characters", std::string_view(long_id).substr(0, 128), true},
      {"129 characters", long_id, false},
      {"empty", "", false},
      {"space", "a b", false},
      {"holds the key", "x-sk-77-y", false},
      {"in the url", "vantoline", false},
      {"in the body", "positive", false},
      {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = observation::ResponseInfo::of(200, std::nullopt, c.id, r);
    EXPECT_EQ(info.request_id.has_value(), c.kept);
    EXPECT_EQ(info.status, 200);
  }
  EXPECT_EQ(observation::ResponseInfo::of(200, "18446744073709551615", std::nullopt, r).server_ms,
            18446744073709551615u);
  EXPECT_EQ(observation::ResponseInfo::of(200, "18446744073709551616", std::nullopt, r).server_ms,
            std::nullopt);
  EXPECT_EQ(observation::ResponseInfo::of(200, "", std::nullopt, r).server_ms, std::nullopt);
}

// A connection that closes after the request went out is never tried again:
// the backend may have acted on it.
TEST_F(Posting, ClosedConnectionIsNeverResent) {
  const std::string u = url();
  ASSERT_TRUE(post(request(u)).has_value());  // leaves a kept-alive connection
  script(R"([{"close":true}])");
  auto answer = post(request(u, 3));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), error::Error(error::Transport{error::TransportKind::ClosedBeforeReply}));
  EXPECT_EQ(received(), 2u);
  EXPECT_EQ(attempts_.load(), 2u);
  EXPECT_EQ(counters_->totals().requests_sent, 2u);
  EXPECT_FALSE(limits_.gates.gate(u).has_value());
}

TEST_F(Posting, RefusesAKeyWithAControlCharacter) {
  const std::string u = url();
  for (std::string_view key : {"a\tb", "a\x7f", "a\xc2\x85"}) {
    PostRequest r = request(u);
    r.key = std::make_shared<const Key>(key);
    EXPECT_EQ(post(r).error(), error::Error(error::Usage{"the API key contains a control character"}));
  }
  EXPECT_EQ(received(), 0u);
  EXPECT_EQ(attempts_.load(), 0u);
  // An empty key sends no authorization header.
  PostRequest r = request(u);
  r.key = std::make_shared<const Key>("");
  ASSERT_TRUE(post(r).has_value());
  auto log = backend_->log();
  ASSERT_TRUE(log.has_value());
  for (const Json& h : log->member("requests")->as_array().back().member("headers")->as_array()) {
    EXPECT_NE(h.as_array()[0].as_string(), "authorization");
  }
}

// A time-out that used the call's remaining time is the call's deadline.
TEST_F(Posting, TimeOutWithinTheDeadlineIsTheDeadline) {
  const std::string u = url();
  Cancel cancel;  // on the real clock: the transfer's time-out is real
  cancel.token().set_deadline_in(300ms);
  script(R"([{"delay_ms":3000}])");
  auto answer = post_with_limits(client_, request(u, 3), cancel, *counters_, attempts_, limits_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().get<error::Deadline>(), nullptr);
  EXPECT_EQ(attempts_.load(), 1u);
}

TEST_F(Posting, ConnectionRefusedIsOneAttemptWithoutBackOff) {
  // A port that nothing listens on: bound, then closed.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size), 0);
  ::close(s);
  const std::string u = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1/vantoline";
  auto answer = post(request(u, 3));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), error::Error(error::Transport{error::TransportKind::ConnectionRefused}));
  EXPECT_EQ(attempts_.load(), 1u);
  EXPECT_FALSE(limits_.gates.gate(u).has_value());
  const auto attempts = seen();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].outcome, AttemptOutcome::Transport);
  EXPECT_EQ(attempts[0].status, 0);
}

// With a pacing interval, requests to one endpoint start an interval apart;
// a slot beyond the call's remaining time fails before anything is sent.
TEST_F(Posting, PacesRequestsToAnEndpoint) {
  const std::string u = url();
  client_.set_pace(10s);
  std::vector<clock::Instant> started;
  const clock::Instant before = clock_.now();
  after_attempt_ = [&](const AttemptObservation&) { started.push_back(clock_.now()); };
  ASSERT_TRUE(post(request(u)).has_value());
  ASSERT_TRUE(post(request(u)).has_value());
  ASSERT_EQ(started.size(), 2u);
  EXPECT_GE(clock::until(before, started[1]), 10s);

  client_.set_pace(1000s);
  ASSERT_TRUE(post(request(u)).has_value());  // takes a slot and moves it 1000 s on
  cancel_.token().set_deadline_in(100s);
  auto late = post(request(u));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().get<error::Deadline>(), nullptr);
  EXPECT_EQ(received(), 3u);
  EXPECT_EQ(attempts_.load(), 3u);
}

// A request budget spent before the request: nothing is sent or counted.
TEST_F(Posting, BudgetRefusalSendsNothing) {
  const std::string u = url();
  cancel_.context().set_process_budget(ProcessBudget{.total_requests = 0,
                                                     .estimated_admission = false,
                                                     .estimated_limit = 0,
                                                     .count = budget::new_cell()});
  auto answer = post(request(u));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), error::Error(error::BudgetBeforeRequest{}));
  EXPECT_EQ(received(), 0u);
  EXPECT_EQ(counters_->totals().requests_sent, 0u);
  EXPECT_EQ(limits_.widths.in_use(), 0u);
}

}  // namespace
}  // namespace velquorin::engine::http
