/*
 * Tests the engine's HTTP client against a local FakeBackend that logs every request and
 * connection it sees, plus the decoder for root certificates. The tests cover statuses, headers,
 * body limits, connection reuse, transport failures, proxies, TLS trust and fork safety. A typical
 * test starts a backend, may script its next replies as a JSON array of steps, posts through a
 * Client built by Client::with_roots, then reads the backend's JSON log to see what actually
 * arrived on the wire. The helpers turn that log into request lists, connection counts and header
 * values, and map a failed post to its transport kind. Network tests first clear or set the proxy
 * variables through an EnvGuard, which restores the environment when the test ends.
 */
#include "engine/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "engine/roots.h"
#include "testing/fake_backend.h"

namespace velquorin::engine::http {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using test::FakeBackend;

// A request body as the engine sends it.
constexpr std::string_view kBody =
    R"({"state":"Great phone","model":"m1","questions":{"q1":{"type":"noul",)"
    R"("instructions":"Is it positive?","criteria":{"true":"praise"}}}})";

// Both limits are 1 << 20 = 1048576 bytes, far above any fake reply here, so only
// ReadsBodiesUpToTheirLimit, which replaces them, expects a truncated body.
constexpr BodyLimits kLimits{1 << 20, 1 << 20};

// Short enough that a test which goes wrong ends quickly, long enough for
// a loaded machine.
constexpr auto kTimeout = 20s;

// Returns null after a non-fatal failure when the fake cannot start, because ADD_FAILURE cannot
// abort a function that returns a value; every caller must ASSERT_TRUE the pointer before using
// it.
std::unique_ptr<FakeBackend> start_backend(FakeBackend::Options options = {}) {
  auto backend = FakeBackend::start(options);
  if (!backend) {
    ADD_FAILURE() << backend.error();
    return nullptr;
  }
  return std::move(*backend);
}

// The boolean is false for every plain-HTTP test, and no custom roots are given; the HTTPS tests
// call with_roots themselves with true and their own roots.
Client plain_client(std::chrono::nanoseconds timeout = kTimeout) {
  return Client::with_roots(timeout, false, std::nullopt);
}

// The request borrows `url`, which must outlive it.
Request post_to(const std::string& url, std::string_view key = "") {
  // The body is always kBody so the backend's log can be compared with it byte for byte; a null
  // timeout leaves the client's own time-out in force, which
  // EngineTimeoutAppliesWithoutARequestTimeout relies on.
  return Request{.url = url, .body = kBody, .key = key, .timeout = std::nullopt, .limits = kLimits};
}
// Deleted so that a temporary string cannot bind here and leave the request pointing at a
// destroyed url.
Request post_to(std::string&& url, std::string_view key = "") = delete;

// On error this records a failure and returns a default Json instead of aborting, so the test goes
// on to its own checks.
Json log_of(FakeBackend& backend) {
  auto log = backend.log();
  if (!log) {
    ADD_FAILURE() << log.error();
    return Json();
  }
  return std::move(*log);
}

// The result is a reference into log when "requests" is an array, so the log must outlive it; that
// is why tests keep the log in a named const Json. Otherwise it refers to a static empty array
// that lives as long as the program.
const core::json::Array& requests_of(const Json& log) {
  static const core::json::Array none;
  const Json* r = log.member("requests");
  return r != nullptr && r->is_array() ? r->as_array() : none;
}

// Yields zero when the member is absent or not a number, so a log that could not be read shows up
// as no connections.
std::uint64_t connections_of(const Json& log) {
  const Json* c = log.member("connections");
  return c != nullptr && c->is_number() ? c->as_number().as_unsigned() : 0;
}

// Yields an empty string on a missing or non-string member, so a mismatch prints as a failed
// EXPECT_EQ instead of crashing the test.
std::string text_member(const Json& v, std::string_view name) {
  const Json* m = v.member(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// The values of the request headers named `name` (ASCII case-insensitive).
std::vector<std::string> request_headers(const Json& request, std::string_view name) {
  // The log holds headers as [name, value] pairs in arrival order, so a repeated header comes back
  // once per occurrence, in order.
  std::vector<std::string> found;
  const Json* headers = request.member("headers");
  if (headers == nullptr || !headers->is_array()) return found;
  for (const Json& pair : headers->as_array()) {
    // Assumes each pair is a two-element array of strings, as the fake writes it; nothing here
    // checks the shape.
    const std::string& n = pair.as_array()[0].as_string();
    // The sizes are compared first so std::equal never reads past the end of name; "Content-Type"
    // then matches "content-type", while "content-types" fails on size alone. The cast to unsigned
    // char keeps tolower defined for bytes above 0x7F.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      found.push_back(pair.as_array()[1].as_string());
    }
  }
  return found;
}

// Gives nullopt both for a success and for an error that is not a Transport error, so a test that
// expects a kind fails in either case.
std::optional<error::TransportKind> transport_kind(const std::expected<Response, error::Error>& r) {
  if (r.has_value()) return std::nullopt;
  const auto* t = r.error().get<error::Transport>();
  if (t == nullptr) return std::nullopt;
  return t->kind;
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Each variable's old value, or its absence, is saved before it is changed; a null value unsets
  // the variable, and the 1 passed to setenv overwrites an existing value.
  EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      // The pointer from getenv may be invalidated by a later setenv, so it is copied into a
      // string at once.
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Unsets variables that were absent before and restores the others, so proxy and certificate
  // settings cannot leak from one test into the next.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Names are kept as copied strings because the caller's pointers, such as c_str() of a
  // temporary, need not outlive the guard.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable libcurl reads, cleared, so that the machine's own
// settings play no part.
EnvGuard no_proxies() {
  // Returned as a prvalue, so copy elision builds the guard directly in the caller and the
  // environment is restored once, when the test's guard variable is destroyed.
  return EnvGuard{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                  {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                  {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                  {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
}

// A loopback port that nothing listens on: bound, then closed.
std::uint16_t closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back into
  // a; after close nothing listens there, so a connect is refused unless another process takes the
  // port in between.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(s);
  // sin_port is in network byte order, so it is converted back before use.
  return ntohs(a.sin_port);
}

// The one key rule, used by the client, the poster and the sender alike.
TEST(Client, TellsKeysWithAControlCharacter) {
  // Each case pairs a key with whether has_control_character must flag it: C0 controls and DEL
  // count, a plain space does not.
  struct Case {
    std::string_view name;
    std::string_view key;
    bool control;
  };
  // The NUL case gives its length, 3, because a string_view built from "a\0b" alone would stop at
  // the zero. In UTF-8, C2 80 to C2 9F encode the C1 controls, so C2 85 and C2 9F are flagged,
  // while C2 A0, C3 A9 and a C2 with nothing after it are not.
  const Case cases[] = {
      {"empty", "", false},
      {"visible ASCII", "sk-abc_DEF.123~", false},
      {"space", "a b", false},
      {"tab", "a\tb", true},
      {"line feed", "a\nb", true},
      {"NUL", std::string_view("a\0b", 3), true},
      {"DEL", "a\x7f", true},
      {"U+0085 (C2 85)", "a\xc2\x85", true},
      {"U+009F (C2 9F)", "a\xc2\x9f", true},
      {"U+00A0 (C2 A0)", "a\xc2\xa0", false},
      {"a lone C2 at the end", "a\xc2", false},
      {"U+00E9 (C3 A9)", "caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the failing case, since the loop runs every case under a single test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_control_character(c.key), c.control);
  }
}

TEST(Client, PostsTheBodyAndReadsTheReply) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  const Client client = plain_client();
  const std::string url = backend->endpoint();

  // With the key "k-123", the log below must show exactly one Authorization header, "Bearer
  // k-123".
  auto reply = client.post(post_to(url, "k-123"));
  ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error().kind());
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->too_large);
  EXPECT_FALSE(reply->broken.has_value());
  // An unscripted request gets a JSON reply that echoes the model and has one answer per question,
  // here q1 of type noul.
  auto body = Json::parse(reply->body);
  ASSERT_TRUE(body.has_value()) << reply->body;
  EXPECT_EQ(text_member(*body, "model"), "m1");
  const Json* answer = body->member("answers") ? body->member("answers")->member("q1") : nullptr;
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(text_member(*answer, "type"), "noul");
  // values looks up reply headers by name; it is asked for lowercase "content-type" here.
  EXPECT_EQ(reply->values("content-type"), std::vector<std::string_view>{"application/json"});

  // Without a key no authorization header goes out.
  ASSERT_TRUE(client.post(post_to(url)).has_value());

  // The log is read after both posts, so it holds exactly these two requests, in order.
  const Json log = log_of(*backend);
  const auto& requests = requests_of(log);
  ASSERT_EQ(requests.size(), 2u);
  const Json& sent = requests[0];
  EXPECT_EQ(text_member(sent, "method"), "POST");
  EXPECT_EQ(text_member(sent, "path"), "/v1/vantoline");
  EXPECT_EQ(text_member(sent, "version"), "HTTP/1.1");
  EXPECT_EQ(text_member(sent, "body"), kBody);
  EXPECT_EQ(request_headers(sent, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(request_headers(sent, "authorization"), std::vector<std::string>{"Bearer k-123"});
  // A Content-Length equal to kBody's size and no Expect header show the body went in one piece,
  // without the wait for 100 Continue that libcurl can add to a POST.
  EXPECT_EQ(request_headers(sent, "content-length"),
            std::vector<std::string>{std::to_string(kBody.size())});
  EXPECT_TRUE(request_headers(sent, "expect").empty());
  EXPECT_TRUE(request_headers(requests[1], "authorization").empty());
}

TEST(Client, ReturnsEveryStatusWithItsHeadersAndBody) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  // step is one scripted reply in the fake's JSON format, and headers maps a lookup name to the
  // values reply->values must return.
  struct Case {
    std::uint16_t status;
    std::string step;
    std::string body;
    std::map<std::string, std::vector<std::string>> headers;
  };
  const std::string elsewhere = backend->origin() + "/elsewhere";
  // Lookup names differ in case from the names the fake sends. Two headers that differ only in
  // case both come back, in order. Spaces and a tab around a value are trimmed, so "  req-1\t"
  // reads as "req-1".
  const Case cases[] = {
      {201, R"({"status":201,"body":"made"})", "made", {}},
      {301, R"({"status":301,"headers":[["Location",")" + elsewhere + R"("]],"body":""})", "",
       {{"location", {elsewhere}}}},
      {302, R"({"status":302,"headers":[["Location",")" + elsewhere + R"("]],"body":"moved"})",
       "moved", {{"location", {elsewhere}}}},
      {307, R"({"status":307,"headers":[["Location",")" + elsewhere + R"("]],"body":""})", "",
       {{"location", {elsewhere}}}},
      {308, R"({"status":308,"headers":[["Location",")" + elsewhere + R"("]],"body":""})", "",
       {{"location", {elsewhere}}}},
      {400, R"({"status":400,"body":"{\"detail\":{\"error_type\":\"max_tokens_exceeded\"}}"})",
       R"({"detail":{"error_type":"max_tokens_exceeded"}})", {}},
      {413, R"({"status":413,"body":"too big"})", "too big", {}},
      {429,
       R"({"status":429,"headers":[["Retry-After","7"],["retry-after-ms","1500"]],)"
       R"("body":"slow down"})",
       "slow down", {{"retry-after", {"7"}}, {"Retry-After-Ms", {"1500"}}}},
      {500, R"({"status":500,"body":""})", "", {}},
      {503,
       R"({"status":503,"headers":[["x-envoy-upstream-service-time","12"],)"
       R"(["X-Envoy-Upstream-Service-Time","13"]],"body":"busy"})",
       "busy", {{"x-envoy-upstream-service-time", {"12", "13"}}}},
      {529, R"({"status":529,"headers":[["x-dolvenra-request-id","  req-1\t"]],"body":"over"})",
       "over", {{"x-dolvenra-request-id", {"req-1"}}}},
      {599, R"({"status":599,"body":"odd"})", "odd", {}},
  };
  // The steps are joined into one JSON array. The comma goes before every step but the first,
  // because the string is longer than "[" only once a step has been added; two steps give
  // "[s1,s2]".
  std::string script = "[";
  for (const Case& c : cases) script += (script.size() > 1 ? "," : "") + c.step;
  // The fake then answers the next requests with these steps, one step per request, in order.
  ASSERT_TRUE(backend->script(script + "]").has_value());

  const Client client = plain_client();
  const std::string url = backend->endpoint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto reply = client.post(post_to(url));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_FALSE(reply->broken.has_value());
    for (const auto& [name, values] : c.headers) {
      SCOPED_TRACE(name);
      std::vector<std::string> got;
      for (std::string_view v : reply->values(name)) got.emplace_back(v);
      EXPECT_EQ(got, values);
    }
  }
  // Redirects are answers, not instructions: nothing went to /elsewhere.
  const Json log = log_of(*backend);
  // Exactly one logged request per case also shows that no status caused a retry.
  const auto& requests = requests_of(log);
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const Json& r : requests) EXPECT_EQ(text_member(r, "path"), "/v1/vantoline");
}

TEST(Client, KeepsOneConnectionAlive) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  const Client client = plain_client();
  const std::string url = backend->endpoint();
  // Five posts in a row from one thread must all use the first connection.
  for (int i = 0; i < 5; ++i) {
    auto reply = client.post(post_to(url));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
  }
  const Json log = log_of(*backend);
  EXPECT_EQ(requests_of(log).size(), 5u);
  EXPECT_EQ(connections_of(log), 1u);
  for (const Json& r : requests_of(log)) {
    // Each logged request carries the number of the connection it came on, and every one here is
    // connection 1.
    EXPECT_EQ(r.member("connection")->as_number().as_unsigned(), 1u);
  }
}

TEST(Client, SharesItsPoolAcrossThreads) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  const Client client = plain_client();
  const std::string url = backend->endpoint();
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  // Each thread has its own counter, so no two threads write the same element and no lock is
  // needed.
  std::vector<int> ok(kThreads, 0);
  {
    // The jthreads join when this inner scope ends, so the counters are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable keeps changing; the shared client, url
      // and counters are captured by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto reply = client.post(post_to(url));
          if (reply && reply->status == 200) ++ok[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], kEach);
  const Json log = log_of(*backend);
  EXPECT_EQ(requests_of(log).size(), static_cast<std::size_t>(kThreads * kEach));
  // At most one connection per thread in flight, and they are reused.
  EXPECT_LE(connections_of(log), static_cast<std::uint64_t>(kThreads));

  // Separate clients never share connections.
  ASSERT_TRUE(backend->reset().has_value());
  // After the reset the log starts over, so the expected count of 2 comes only from these four
  // alternating posts: one connection per client, each used twice.
  const Client first = plain_client();
  const Client second = plain_client();
  for (const Client* c : {&first, &second, &first, &second}) {
    ASSERT_TRUE(c->post(post_to(url)).has_value());
  }
  EXPECT_EQ(connections_of(log_of(*backend)), 2u);
}

// Run workers are new threads for every run: a thread that has ended
// leaves its connection to the threads that come after it.
TEST(Client, HandsConnectionsOnFromThreadsThatEnded) {
  // Each thread is joined before the next one starts, so only one request is in flight at a time
  // and ok needs no lock.
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  const Client client = plain_client();
  const std::string url = backend->endpoint();
  constexpr int kThreads = 40;  // more than the client keeps handles for
  int ok = 0;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&] {
      auto reply = client.post(post_to(url));
      if (reply && reply->status == 200) ++ok;
    }).join();
  }
  EXPECT_EQ(ok, kThreads);
  // Forty short-lived threads but a single connection means each new thread took up the connection
  // an ended thread left behind.
  EXPECT_EQ(connections_of(log_of(*backend)), 1u);
}

TEST(Client, ReadsBodiesUpToTheirLimit) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  // pad_to sets the length of the reply body, so 1001 is one byte over the success limit of 1000;
  // kept is the body length left after the cut.
  struct Case {
    std::string_view name;
    std::string step;
    std::uint16_t status;
    bool too_large;
    std::size_t kept;
  };
  // Success replies may hold 1000 bytes, others 300.
  const Case cases[] = {
      {"success at its limit", R"({"pad_to":1000})", 200, false, 1000},
      {"success one byte over", R"({"pad_to":1001})", 200, true, 1000},
      {"chunked success at its limit", R"({"pad_to":1000,"chunked":true})", 200, false, 1000},
      {"chunked success one byte over", R"({"pad_to":1001,"chunked":true})", 200, true, 1000},
      {"error at its limit", R"({"status":500,"body":"","pad_to":300})", 500, false, 300},
      {"error over its limit", R"({"status":503,"body":"","pad_to":5000})", 503, true, 300},
  };
  const Client client = plain_client();
  const std::string url = backend->endpoint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend->script("[" + c.step + "]").has_value());
    Request request = post_to(url);
    // BodyLimits{1000, 300}: as the kept sizes show, the first limit applies to the 200 replies
    // and the second to the 500 and 503 ones, so a 5000-byte error body keeps 300 bytes and sets
    // too_large.
    request.limits = BodyLimits{1000, 300};
    auto reply = client.post(request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->too_large, c.too_large);
    // Going over the limit does not count as a broken transfer: broken stays empty even when
    // too_large is set.
    EXPECT_FALSE(reply->broken.has_value());
    EXPECT_EQ(reply->body.size(), c.kept);
  }
}

TEST(Client, ReportsTransportFailures) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  using K = error::TransportKind;
  struct Case {
    std::string_view name;
    std::string step;  // empty: no script
    std::string url;
    // A null timeout leaves the client's 20 s time-out in force, since the request then sets none
    // of its own.
    std::optional<std::chrono::nanoseconds> timeout;
    K kind;
  };
  const std::string port = std::to_string(backend->port());
  // This speaks TLS to the backend's plain-HTTP port, so the handshake, not the connect, is what
  // fails.
  const std::string https_to_plain = "https://127.0.0.1:" + port + "/v1/vantoline";
  // The time-out case delays the reply 30 s against a 300 ms request time-out, so it passes only
  // if the request's time-out overrides the client's 20 s one.
  const Case cases[] = {
      {"nothing listens", "", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/vantoline",
       std::nullopt, K::ConnectionRefused},
      {"closed without a reply", R"({"close":true})", backend->endpoint(), std::nullopt,
       K::ClosedBeforeReply},
      {"no reply within the request's time-out", R"({"delay_ms":30000})", backend->endpoint(),
       300ms, K::TimedOut},
      {"TLS to a plain-HTTP server", "", https_to_plain, std::nullopt, K::TlsFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a step leave the fake unscripted; for "nothing listens" the request never
    // reaches it at all.
    if (!c.step.empty()) {
      ASSERT_TRUE(backend->script("[" + c.step + "]").has_value());
    }
    // A fresh client each time: a failure on a reused connection is a
    // different story (libcurl sends once more on a new one).
    const Client client = plain_client();
    Request request = post_to(c.url);
    request.timeout = c.timeout;
    auto reply = client.post(request);
    EXPECT_EQ(transport_kind(reply), c.kind);
  }
}

// The request may have reached the backend before the connection broke, so
// it is not sent a second time, not even on a fresh connection after a
// kept-alive one broke.
TEST(Client, SendsARequestOnceWhenTheConnectionBreaks) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  const Client client = plain_client();
  const std::string url = backend->endpoint();
  ASSERT_TRUE(client.post(post_to(url)).has_value());  // leaves a kept-alive connection
  ASSERT_TRUE(backend->script(R"([{"close":true}])").has_value());
  // close:true makes the fake drop the connection without answering; the client must report
  // ClosedBeforeReply instead of trying again.
  EXPECT_EQ(transport_kind(client.post(post_to(url))), error::TransportKind::ClosedBeforeReply);
  const Json log = log_of(*backend);
  const auto& requests = requests_of(log);
  ASSERT_EQ(requests.size(), 2u);
  // The failed request came on the kept-alive connection 1, and the total of two shows that no
  // copy followed on a new connection.
  EXPECT_EQ(requests[1].member("connection")->as_number().as_unsigned(), 1u);

  // A cut reply is not fetched again either.
  ASSERT_TRUE(backend->script(R"([{"body":"0123456789","cut":3}])").has_value());
  // cut:3 sends only 3 of the 10 body bytes. The post still succeeds with broken set, because the
  // status and headers had arrived, and a third logged request, not a fourth, shows there was no
  // refetch.
  auto cut = client.post(post_to(url));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->broken, error::TransportKind::ClosedBeforeReply);
  EXPECT_EQ(requests_of(log_of(*backend)).size(), 3u);
}

TEST(Client, EngineTimeoutAppliesWithoutARequestTimeout) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->script(R"([{"delay_ms":30000}])").has_value());
  // The client's time-out is 300 ms and post_to leaves the request's unset, so the 30 s delay must
  // trip the client's own limit.
  const Client client = plain_client(300ms);
  const std::string url = backend->endpoint();
  EXPECT_EQ(transport_kind(client.post(post_to(url))), error::TransportKind::TimedOut);
}

TEST(Client, ReportsBodiesThatBreakOff) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  struct Case {
    std::string_view name;
    std::string step;
    std::optional<std::chrono::nanoseconds> timeout;
    error::TransportKind kind;
    std::size_t kept;
  };
  // Here the headers arrived, so each post succeeds and returns the prefix it got, with broken
  // saying why it stopped. "cut after 10 bytes" keeps 10 of 16 bytes; the late body times out
  // after 2 s with nothing kept.
  const Case cases[] = {
      {"cut after 10 bytes", R"({"body":"0123456789abcdef","cut":10})", std::nullopt,
       error::TransportKind::ClosedBeforeReply, 10},
      {"cut error body", R"({"status":500,"body":"0123456789abcdef","cut":4})", std::nullopt,
       error::TransportKind::ClosedBeforeReply, 4},
      // Long enough for the headers to arrive first on a loaded machine.
      {"body never comes", R"({"body":"late","body_delay_ms":30000})", 2s,
       error::TransportKind::TimedOut, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend->script("[" + c.step + "]").has_value());
    const Client client = plain_client();
    const std::string url = backend->endpoint();
    Request request = post_to(url);
    request.timeout = c.timeout;
    auto reply = client.post(request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->broken, c.kind);
    EXPECT_FALSE(reply->too_large);
    EXPECT_EQ(reply->body.size(), c.kept);
  }
}

TEST(Client, RefusesWhatCannotBeSentAsItIs) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  const std::string origin = backend->origin();
  struct Case {
    std::string_view name;
    std::string url;
    std::string key;
  };
  // Every case must fail as Unreachable before a connection opens. The split literals "\x01" "1"
  // and "b\xc3\xbc" "cher" stop a hex escape from swallowing the next digit. The append with
  // length 14 keeps the zero byte and everything after it. CR LF in the key would end the
  // Authorization line and start another header.
  const Case cases[] = {
      {"space in the path", origin + "/v1 x/vantoline", ""},
      {"space in the host", "http://127.0.0.1 :" + std::to_string(backend->port()) + "/vantoline",
       ""},
      {"tab in the path", origin + "/v1\t/vantoline", ""},
      {"line feed in the path", origin + "/v1\n/vantoline", ""},
      {"control character in the host", "http://127.0.0.\x01" "1/vantoline", ""},
      {"delete character", origin + "/v1\x7f/vantoline", ""},
      {"non-ASCII byte in the path", origin + "/v\xc3\xa9/vantoline", ""},
      {"non-ASCII byte in the host", "http://b\xc3\xbc" "cher.example/vantoline", ""},
      {"zero byte", std::string(origin).append("/v1\0/vantoline", 14), ""},
      {"another scheme", "ftp://127.0.0.1/vantoline", ""},
      {"no scheme", "127.0.0.1/vantoline", ""},
      {"line break in the key", backend->endpoint(), "k\r\nx-injected: 1"},
      {"control character in the key", backend->endpoint(), "k\x01"},
  };
  const Client client = plain_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.post(post_to(c.url, c.key));
    EXPECT_EQ(transport_kind(reply), error::TransportKind::Unreachable);
  }
  // An empty log with zero connections shows each refusal happened before anything was sent.
  const Json log = log_of(*backend);
  EXPECT_TRUE(requests_of(log).empty());
  EXPECT_EQ(connections_of(log), 0u);
}

// A loopback backend over plain HTTP is reached directly, whatever proxy the
// environment names.
TEST(Client, PlainHttpIgnoresProxyVariables) {
  auto backend = start_backend();
  // The second fake is named as the proxy; its log shows whether anything was routed through it.
  auto proxy = start_backend();
  ASSERT_TRUE(backend && proxy);
  const std::string via = proxy->origin();
  // Every proxy variable points at the second fake and no_proxy is unset, so only the client's own
  // handling keeps loopback plain HTTP off the proxy.
  EnvGuard guard{{"http_proxy", via},  {"HTTP_PROXY", via}, {"https_proxy", via},
                 {"HTTPS_PROXY", via}, {"all_proxy", via},  {"ALL_PROXY", via},
                 {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  const Client client = Client::with_roots(kTimeout, false, std::nullopt);
  const std::string url = backend->endpoint();
  auto reply = client.post(post_to(url));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(requests_of(log_of(*backend)).size(), 1u);
  EXPECT_EQ(connections_of(log_of(*proxy)), 0u);
}

// Trust roots made from the backend's own CA file, as the engine builder
// makes them from VELQUORIN_CA_BUNDLE.
std::optional<Roots> roots_of(const std::string& path) {
  // read yields both the PEM text and a certificate count.
  auto bundle = roots::read(path);
  if (!bundle) {
    ADD_FAILURE() << bundle.error().message();
    return std::nullopt;
  }
  // decode checks the text against that count and fails on any difference, as DecodesCertificates
  // shows.
  auto decoded = Roots::decode(bundle->bytes, bundle->count);
  if (!decoded) {
    ADD_FAILURE() << decoded.error().message();
    return std::nullopt;
  }
  return *decoded;
}

TEST(Client, HttpsTrustsExactlyItsRoots) {
  auto guard = no_proxies();
  auto backend = start_backend({.tls = true});
  ASSERT_TRUE(backend);
  auto roots = roots_of(backend->ca_bundle());
  ASSERT_TRUE(roots.has_value());
  // The fake's CA file holds a single certificate.
  EXPECT_EQ(roots->count(), 1u);

  const Client trusting = Client::with_roots(kTimeout, true, roots);
  const std::string by_name =
      "https://localhost:" + std::to_string(backend->port()) + "/v1/vantoline";
  // The fake's certificate must verify both by IP address and by the name localhost, since both
  // URLs succeed.
  for (const std::string& url : {backend->endpoint(), by_name}) {
    SCOPED_TRACE(url);
    auto reply = trusting.post(post_to(url, "k"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(Json::parse(reply->body).has_value());
  }
  EXPECT_EQ(requests_of(log_of(*backend)).size(), 2u);

  // The built-in public roots do not know the test CA, and the system's
  // own store, even when OpenSSL is pointed at the test CA, plays no part.
  EnvGuard system_store{{"SSL_CERT_FILE", backend->ca_bundle()}, {"SSL_CERT_DIR", std::nullopt}};
  // SSL_CERT_DIR is unset and SSL_CERT_FILE names the test CA, so OpenSSL's default store would
  // trust the backend; the handshake must fail all the same.
  const Client builtin = Client::with_roots(kTimeout, true, std::nullopt);
  const std::string url = backend->endpoint();
  EXPECT_EQ(transport_kind(builtin.post(post_to(url))), error::TransportKind::TlsFailed);

  // Nor do roots from another CA.
  auto stranger = start_backend({.tls = true});
  // A second TLS fake has its own CA, different from the backend's.
  ASSERT_TRUE(stranger);
  auto other_roots = roots_of(stranger->ca_bundle());
  ASSERT_TRUE(other_roots.has_value());
  const Client mistrusting = Client::with_roots(kTimeout, true, other_roots);
  EXPECT_EQ(transport_kind(mistrusting.post(post_to(url))), error::TransportKind::TlsFailed);

  // Neither refused handshake let a request through.
  EXPECT_EQ(requests_of(log_of(*backend)).size(), 2u);
}

TEST(Client, HttpsKeepsOneConnectionAlive) {
  auto guard = no_proxies();
  auto backend = start_backend({.tls = true});
  ASSERT_TRUE(backend);
  auto roots = roots_of(backend->ca_bundle());
  ASSERT_TRUE(roots.has_value());
  const Client client = Client::with_roots(kTimeout, true, roots);
  const std::string url = backend->endpoint();
  // Three posts over TLS must share one connection instead of doing a new handshake for each.
  for (int i = 0; i < 3; ++i) {
    auto reply = client.post(post_to(url));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(connections_of(log_of(*backend)), 1u);
}

// An "https://" backend goes through the proxy the environment names: the
// fake proxy sees the tunnel request (and refuses it).
TEST(Client, HttpsUsesTheEnvironmentProxy) {
  auto backend = start_backend({.tls = true});
  auto proxy = start_backend();
  ASSERT_TRUE(backend && proxy);
  auto roots = roots_of(backend->ca_bundle());
  ASSERT_TRUE(roots.has_value());
  // Only https_proxy is set, one of the names libcurl reads for https URLs; every other proxy
  // variable is cleared.
  EnvGuard guard{{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                 {"https_proxy", proxy->origin()}, {"HTTPS_PROXY", std::nullopt},
                 {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt},   {"NO_PROXY", std::nullopt}};
  const Client client = Client::with_roots(kTimeout, true, roots);
  const std::string url = backend->endpoint();
  auto reply = client.post(post_to(url));
  EXPECT_FALSE(reply.has_value());
  const Json proxy_log = log_of(*proxy);
  const auto& tunnelled = requests_of(proxy_log);
  ASSERT_EQ(tunnelled.size(), 1u);
  // CONNECT asks the proxy for a tunnel to host:port, here the backend's loopback address. Since
  // the fake refuses it, the backend must log nothing.
  EXPECT_EQ(text_member(tunnelled[0], "method"), "CONNECT");
  EXPECT_EQ(text_member(tunnelled[0], "path"), "127.0.0.1:" + std::to_string(backend->port()));
  EXPECT_TRUE(requests_of(log_of(*backend)).empty());
}

// Requests reuse the client's transfer handles: nothing of one request (its
// key, its body) may stay set for the next.
TEST(Client, ReusedHandlesCarryNothingOver) {
  auto guard = no_proxies();
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  const Client client = plain_client();
  const std::string url = backend->endpoint();
  ASSERT_TRUE(client.post(post_to(url, "secret")).has_value());
  Request plain = post_to(url);
  // Replacing the body with {} makes the fake answer 400, which shows this body was sent and not
  // the previous one; the log's body field confirms it.
  plain.body = "{}";
  auto reply = client.post(plain);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400);
  const Json log = log_of(*backend);
  const auto& requests = requests_of(log);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_headers(requests[0], "authorization"),
            std::vector<std::string>{"Bearer secret"});
  EXPECT_TRUE(request_headers(requests[1], "authorization").empty());
  EXPECT_EQ(text_member(requests[1], "body"), "{}");
  // Both requests came on one connection, so the same transfer handle really was used for the
  // second post.
  EXPECT_EQ(connections_of(log), 1u);
}

// A forked child must neither send on its parent's client nor, when it
// destroys it, shut down the TLS connections the parent keeps.
TEST(Client, RefusesUseFromAForkedChild) {
  auto guard = no_proxies();
  auto backend = start_backend({.tls = true});
  ASSERT_TRUE(backend);
  auto roots = roots_of(backend->ca_bundle());
  ASSERT_TRUE(roots.has_value());
  // Kept in an optional so the child can destroy the client explicitly with reset before it exits.
  std::optional<Client> client = Client::with_roots(kTimeout, true, roots);
  const std::string url = backend->endpoint();
  ASSERT_TRUE(client->post(post_to(url)).has_value());  // one kept-alive TLS connection

  // In the child, the post must fail with the Defect text about another process, and destroying
  // the client must leave the parent's TLS connection open.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto reply = client->post(post_to(url));
    const error::Defect* defect = reply ? nullptr : reply.error().get<error::Defect>();
    const bool refused =
        defect != nullptr && defect->text == "the HTTP client was built by another process";
    client.reset();
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's post uses its connection again: two requests over one connection show that the
  // child neither sent on it nor closed it.
  auto reply = client->post(post_to(url));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  const Json log = log_of(*backend);
  EXPECT_EQ(requests_of(log).size(), 2u);
  EXPECT_EQ(connections_of(log), 1u);
}

// The TLS connection to an HTTPS proxy trusts exactly the client's roots,
// as the connection to the backend does.
TEST(Client, HttpsProxyTrustsExactlyItsRoots) {
  auto backend = start_backend({.tls = true});
  auto proxy = start_backend({.tls = true});
  ASSERT_TRUE(backend && proxy);
  // SSL_CERT_FILE names the proxy's CA, so the system store would trust the proxy; the second half
  // shows that the client does not rely on it.
  EnvGuard guard{{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                 {"https_proxy", proxy->origin()}, {"HTTPS_PROXY", std::nullopt},
                 {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt},   {"NO_PROXY", std::nullopt},
                 {"SSL_CERT_FILE", proxy->ca_bundle()}, {"SSL_CERT_DIR", std::nullopt}};
  const std::string url = backend->endpoint();

  // Roots that know the proxy's CA: the proxy is reached and asked for the
  // tunnel (which the fake refuses).
  auto proxy_roots = roots_of(proxy->ca_bundle());
  // These roots know only the proxy's CA, which is enough to reach the proxy, because the refused
  // tunnel stops the request before the backend's certificate is checked.
  ASSERT_TRUE(proxy_roots.has_value());
  const Client trusting = Client::with_roots(kTimeout, true, proxy_roots);
  EXPECT_FALSE(trusting.post(post_to(url)).has_value());
  const Json proxy_log = log_of(*proxy);
  const auto& tunnelled = requests_of(proxy_log);
  ASSERT_EQ(tunnelled.size(), 1u);
  EXPECT_EQ(text_member(tunnelled[0], "method"), "CONNECT");

  // The built-in roots and the backend's roots do not know it, whatever the
  // system's store says: the handshake fails before the proxy hears a word.
  ASSERT_TRUE(proxy->reset().has_value());
  // The backend's CA cannot vouch for the proxy's certificate.
  auto backend_roots = roots_of(backend->ca_bundle());
  ASSERT_TRUE(backend_roots.has_value());
  // The empty optional selects the built-in roots; with these roots, and with the backend's, the
  // handshake with the proxy must fail.
  for (const auto& roots : {std::optional<Roots>(), backend_roots}) {
    const Client mistrusting = Client::with_roots(kTimeout, true, roots);
    EXPECT_EQ(transport_kind(mistrusting.post(post_to(url))), error::TransportKind::TlsFailed);
  }
  EXPECT_TRUE(requests_of(log_of(*proxy)).empty());
  EXPECT_TRUE(requests_of(log_of(*backend)).empty());
}

TEST(Roots, BuiltInListIsCompiledInWhole) {
  // builtin_roots returns the compiled-in PEM text, and count_blocks counts its certificate
  // blocks.
  const std::string_view pem = builtin_roots();
  auto count = roots::count_blocks(pem);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  // The list must hold at least 50 certificates, and decode must accept every one of them.
  EXPECT_GE(*count, 50u);
  auto decoded = Roots::decode(pem, *count);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->count(), *count);
}

TEST(Roots, DecodesCertificates) {
  auto backend = start_backend({.tls = true});
  ASSERT_TRUE(backend);
  auto bundle = roots::read(backend->ca_bundle());
  ASSERT_TRUE(bundle.has_value());
  const std::string pem = bundle->bytes;

  // decode is told how many certificates to expect; pem() gives the text back starting with the
  // BEGIN line.
  auto one = Roots::decode(pem, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->count(), 1u);
  EXPECT_TRUE(one->pem().starts_with("-----BEGIN CERTIFICATE-----\n"));
  // Two copies joined by a newline decode as two certificates.
  auto two = Roots::decode(pem + "\n" + pem, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->count(), 2u);

  // Base64 that decodes to something that is not a certificate: the first
  // character carries the DER tag of the outer SEQUENCE ("M" for 0x30), so
  // changing it breaks the structure whatever the random serial and key are
  // (a change inside those would still decode).
  std::string garbled = pem;
  // first is the index just after the BEGIN line, where the Base64 starts.
  const std::size_t first = garbled.find('\n') + 1;
  ASSERT_EQ(garbled[first], 'M');
  // In Base64, 'A' is 0, so the first decoded byte can no longer be 0x30.
  garbled[first] = 'A';
  // A block cut short inside.
  std::string cut = pem;
  // The BEGIN line is 28 characters, so offset 40 lies in the first Base64 line, and erasing 64
  // characters after its newline removes one full line of standard PEM; the frame stays but the
  // DER comes up short.
  cut.erase(cut.find('\n', 40) + 1, 64);

  struct Case {
    std::string_view name;
    std::string text;
    std::uint32_t count;
  };
  // Counts that do not match fail just as broken text does. A short Base64 line that is not a
  // certificate fails. Empty text with a count of 0 is also Malformed, so an empty bundle is
  // refused even when no certificates are expected.
  const Case cases[] = {
      {"fewer certificates than counted", pem, 2},
      {"more certificates than counted", pem + pem, 1},
      {"not a certificate inside",
       "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n", 1},
      {"garbled certificate", garbled, 1},
      {"cut certificate", cut, 1},
      {"no text", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Roots::decode(c.text, c.count),
              std::unexpected(RootsError{RootsError::Kind::Malformed}));
  }
  // This exact message is what a user sees when the CA bundle variable names a bad file.
  EXPECT_EQ(message(RootsError::Kind::Malformed),
            "VELQUORIN_CA_BUNDLE has a malformed PEM certificate");
}

}  // namespace
}  // namespace velquorin::engine::http
