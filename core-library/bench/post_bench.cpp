// Request posting against the bare HTTP client, in one run, both posting
// to the loopback responder over plain HTTP from W threads:
//   PostingPath (gate, no pacing, width permit, usage counters, send budget,
//   then the POST) against ClientOnly (http::Client::post alone).
// The width is fixed once per process, so each width runs in a process of
// its own: bench/posting.sh runs this binary once per width with
//   --benchmark_filter='(PostingPath|ClientOnly)/width:W/'
// Compare items_per_second, and cpu_us_per_req (the process's CPU time per
// request, steadier than throughput on a loaded machine).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/loopback.h"
#include "engine/cancel.h"
#include "engine/http/client.h"
#include "engine/http/post.h"
#include "engine/limits.h"
#include "engine/usage.h"

namespace {

using velquorin::bench::CpuPerRequest;
using velquorin::bench::Loopback;
using namespace velquorin::engine;

const http::Client& client() {
  static const http::Client c =
      http::Client::with_roots(std::chrono::seconds(30), false, Loopback::get().roots_one);
  return c;
}

usage::Counters& counters() {
  static const std::shared_ptr<usage::Counters> c = usage::Counters::make(std::nullopt);
  return *c;
}

// Fixes the process width at `width`; false when another width was fixed
// first (the run mixed widths in one process).
bool fix_width(std::uint8_t width) {
  auto limits = limits::process_limits(StopToken());
  if (!limits) return false;
  return !(*limits)->widths.select(width).clash;
}

// A call's stop handle as the job sender makes it: the engine's process
// budget installed, without limits.
Cancel call() {
  Cancel cancel;
  static const std::shared_ptr<budget::BudgetCell> cell = budget::new_cell();
  cancel.context().set_process_budget(ProcessBudget{
      .total_requests = std::nullopt, .estimated_admission = false, .estimated_limit = 0, .count = cell});
  return cancel;
}

// Arg 0: the width, also the number of threads.
void PostingPath(benchmark::State& state) {
  if (!fix_width(static_cast<std::uint8_t>(state.range(0)))) {
    state.SkipWithError("one width per process: filter on one width:W");
    return;
  }
  const std::string url = Loopback::get().url(false, "/v1/vantoline");
  const http::PostRequest request{.base = std::chrono::seconds(1),
                                  .url = url,
                                  .body = velquorin::bench::kRequestBody,
                                  .key = std::make_shared<const http::Key>("bench-key"),
                                  .max_retries = 0};
  const Cancel cancel = call();
  std::atomic<std::uint64_t> attempts{0};
  const CpuPerRequest cpu(state);
  for (auto _ : state) {
    auto answer = client().post_with_reservation_check(request, cancel, counters(), attempts);
    if (!answer || answer->body.size() != velquorin::bench::kReplyBytes) {
      state.SkipWithError("a post failed");
      break;
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

void ClientOnly(benchmark::State& state) {
  if (!fix_width(static_cast<std::uint8_t>(state.range(0)))) {
    state.SkipWithError("one width per process: filter on one width:W");
    return;
  }
  const std::string url = Loopback::get().url(false, "/v1/vantoline");
  const http::Request request{.url = url,
                              .body = velquorin::bench::kRequestBody,
                              .key = "bench-key",
                              .timeout = std::nullopt,
                              .limits = {http::reply_limit(velquorin::bench::kRequestBody.size()),
                                         1 << 20}};
  const CpuPerRequest cpu(state);
  for (auto _ : state) {
    auto reply = client().post(request);
    if (!reply || reply->status != 200 || reply->body.size() != velquorin::bench::kReplyBytes) {
      state.SkipWithError("a post failed");
      break;
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(PostingPath)->ArgName("width")->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(ClientOnly)->ArgName("width")->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(PostingPath)->ArgName("width")->Arg(4)->Threads(4)->UseRealTime();
BENCHMARK(ClientOnly)->ArgName("width")->Arg(4)->Threads(4)->UseRealTime();
BENCHMARK(PostingPath)->ArgName("width")->Arg(16)->Threads(16)->UseRealTime();
BENCHMARK(ClientOnly)->ArgName("width")->Arg(16)->Threads(16)->UseRealTime();

}  // namespace
