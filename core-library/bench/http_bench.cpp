// The HTTP client against its floor, bare libcurl, in one run, both posting
// to the same loopback responder (velquorin_bench_responder, a separate
// process, so that the CPU time counted here is the client's alone):
//   ClientPost (one shared http::Client used from W threads) against
//   BareCurlPost (one easy handle per thread, its options set once), over
//   http and https, at W = 1, 4 and 16; the client trusts the built-in roots
//   plus the responder's certificate, bare libcurl a file of the same; and
//   ClientNewTls (a new TLS connection per request with a full handshake)
//   against BareCurlNewTls (the same, trusting a CA file of one certificate).
// Compare items_per_second (throughput) or the time per request (new
// connections); cpu_us_per_req is the process's CPU time per request.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "bench/loopback.h"
#include "engine/http/client.h"

namespace {

using velquorin::bench::CpuPerRequest;
using velquorin::bench::Loopback;
using velquorin::engine::http::BodyLimits;
using velquorin::engine::http::Client;
using velquorin::engine::http::Request;
using velquorin::engine::http::Roots;

constexpr std::chrono::seconds kTimeout(30);
constexpr BodyLimits kLimits{1 << 20, 1 << 20};

// The client of one scheme, shared by every thread and every run.
const Client& shared_client(bool https) {
  static std::once_flag once;
  static std::optional<Client> clients[2];
  std::call_once(once, [] {
    const Loopback& lb = Loopback::get();
    clients[0] = Client::with_roots(kTimeout, false, lb.roots_builtin);
    clients[1] = Client::with_roots(kTimeout, true, lb.roots_builtin);
  });
  return *clients[https ? 1 : 0];
}

std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Bare libcurl doing the same POST: options set once, a handle kept.
struct Bare {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string reply;
  Bare(const std::string& url, const std::string& ca_file) {
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, velquorin::bench::kRequestBody.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(velquorin::bench::kRequestBody.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  ~Bare() {
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
  bool post() {
    reply.clear();
    if (curl_easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 && reply.size() == velquorin::bench::kReplyBytes;
  }
};

bool client_post(const Client& client, const std::string& url) {
  const Request request{.url = url,
                        .body = velquorin::bench::kRequestBody,
                        .key = "",
                        .timeout = std::nullopt,
                        .limits = kLimits};
  auto reply = client.post(request);
  return reply && reply->status == 200 && reply->body.size() == velquorin::bench::kReplyBytes;
}

// Arg 0: 0 for http, 1 for https.
void ClientPost(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  const Loopback& lb = Loopback::get();
  const std::string url = lb.url(https, "/v1/vantoline");
  const Client& client = shared_client(https);
  if (!client_post(client, url)) state.SkipWithError("the client's first post failed");
  const CpuPerRequest cpu(state);
  for (auto _ : state) {
    if (!client_post(client, url)) {
      state.SkipWithError("a post failed");
      break;
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

void BareCurlPost(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  const Loopback& lb = Loopback::get();
  Bare bare(lb.url(https, "/v1/vantoline"), lb.bundle_file);
  if (!bare.post()) state.SkipWithError("bare libcurl's first post failed");
  const CpuPerRequest cpu(state);
  for (auto _ : state) {
    if (!bare.post()) {
      state.SkipWithError("a post failed");
      break;
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: the client's roots, 0 the built-in list plus the responder's
// certificate, 1 that certificate alone. Every request opens a new TLS
// connection with a full handshake (the responder closes after each reply
// and resumes no session).
void ClientNewTls(benchmark::State& state) {
  const Loopback& lb = Loopback::get();
  const std::string url = lb.url(true, "/close");
  const Client client =
      Client::with_roots(kTimeout, true, state.range(0) == 0 ? lb.roots_builtin : lb.roots_one);
  for (auto _ : state) {
    if (!client_post(client, url)) {
      state.SkipWithError("a post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BareCurlNewTls(benchmark::State& state) {
  const Loopback& lb = Loopback::get();
  Bare bare(lb.url(true, "/close"), lb.cert_file);
  for (auto _ : state) {
    if (!bare.post()) {
      state.SkipWithError("a post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ClientPost)->ArgName("https")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BareCurlPost)->ArgName("https")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(ClientNewTls)->ArgName("one_root")->Arg(0)->Arg(1);
BENCHMARK(BareCurlNewTls);

}  // namespace
