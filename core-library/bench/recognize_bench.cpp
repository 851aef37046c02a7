// Recognition of a 100 KB text by the engine, against the loopback
// responder (which reads every piece as outside any name, so the run is
// step one's boundary questions: planning, packing, posting, decoding,
// settling), next to the floor of writing the same request bodies alone:
//   RecognizeText   recognize::run over the text, nothing cached;
//   PlanStepOne     step one planned: pieces, questions, wire asks and keys;
//   WriteBodies     the request bodies of the same step-one windows written
//                   from their plans (wire texts, then the body), nothing else.
// Both report us_per_token (wall time per piece of the text); compare them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "bench/loopback.h"
#include "core/adapters/vantoline/request.h"
#include "core/backend.h"
#include "core/plan.h"
#include "core/recognize/pieces.h"
#include "core/recognize/questions.h"
#include "core/recognize_file.h"
#include "engine/cancel.h"
#include "engine/facade.h"
#include "engine/facade/recognize.h"
#include "engine/process.h"

namespace {

using namespace velquorin::engine;
using velquorin::bench::Loopback;
namespace recognize = facade::recognize;
using velquorin::core::recognize::questions::kWindow;

// About 100 KB of words with a mark now and then.
const std::string& text() {
  // Built once on first use, so the text is the same across every benchmark and iteration.
  static const std::string t = [] {
    static constexpr std::string_view kWords[] = {
        "the",   "engine", "asks",    "every", "piece", "of",   "this", "text",  "whether",
        "it",    "stands", "in",      "a",     "name",  "and",  "reads", "each", "answer",
        "back",  "into",   "entities", "with",  "their", "offsets"};
    std::string out;
    // Grows until at least 100 KiB, so the final size can exceed that by one word and its
    // separator.
    for (std::size_t i = 0; out.size() < 100 * 1024; ++i) {
      // A comma precedes every 17th word from word 17 on; the first word has no separator.
      if (!out.empty()) out += (i % 17 == 0) ? ", " : " ";
      out += kWords[(i * 7) % std::size(kWords)];
    }
    return out;
  }();
  return t;
}

// A recognition spec built from empty parts, made once.
const velquorin::core::recognize_file::RecognizeSpec& spec() {
  static const auto s =
      velquorin::core::recognize_file::RecognizeSpec::from_parts({}, {}, std::nullopt, std::nullopt)
          .value();
  return s;
}

// Built once with no storage, so nothing is cached; the path holds "/answers/", which the
// responder answers with one reply per wire question.
std::shared_ptr<const facade::Engine> engine() {
  static const std::shared_ptr<const facade::Engine> e = [] {
    auto key = std::make_shared<const facade::KeySource>(
        []() -> std::expected<std::string, error::Error> { return std::string("bench-key"); });
    facade::Settings s{.profile = {},
                       .send_budget = {},
                       .backend = velquorin::core::backend::Backend::resolve(
                                      Loopback::get().url(false, "/answers/v1"), std::nullopt,
                                      "zil-1.13.0")
                                      .value(),
                       .storage = {},
                       .count_cache_answers = true,
                       .usage_folder = {},
                       .timeout = std::chrono::seconds(30),
                       .backoff_base = std::chrono::seconds(1),
                       .key_source = std::move(key),
                       .max_retries = 0,
                       .rate = 0,
                       .throttle = std::nullopt};
    return facade::Engine::built_with_roots(std::move(s), process::current(), std::nullopt)
        .value();
  }();
  return e;
}

// kIsIterationInvariantRate multiplies by the iterations and divides by elapsed seconds, and
// kInvert flips the result, giving microseconds per piece; for 10,000 pieces over one iteration
// taking 0.05 s, that is 0.05 / (10,000 × 1e-6) = 5 us.
void per_token(benchmark::State& state, std::size_t pieces) {
  state.counters["us_per_token"] = benchmark::Counter(
      static_cast<double>(pieces) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["tokens"] = static_cast<double>(pieces);
}

void RecognizeText(benchmark::State& state) {
  const auto e = engine();
  std::size_t pieces = 0;
  for (auto _ : state) {
    recognize::Aggregate aggregate;
    facade::observe::RowContext rows;
    auto found = recognize::run(*e, spec(), text(), aggregate, rows, Cancel());
    // The responder reads every boundary piece as outside any name, so any entity found, like any
    // failure, marks the run as wrong.
    if (!found || !found->entities.empty()) {
      state.SkipWithError("the recognition failed or found names");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  // The piece count comes from a step one planned after the timed loop, so it adds no time to the
  // measurement.
  auto one = recognize::step_one(e->settings().backend, std::nullopt, spec(), text(),
                                 recognize::kTextLimit);
  if (one) pieces = one->pieces.size();
  per_token(state, pieces);
}

void PlanStepOne(benchmark::State& state) {
  const auto e = engine();
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto one = recognize::step_one(e->settings().backend, std::nullopt, spec(), text(),
                                   recognize::kTextLimit);
    if (!one) {
      state.SkipWithError("step one could not be planned");
      break;
    }
    // Only the last iteration's count is kept; every iteration plans the same text.
    pieces = one->pieces.size();
    benchmark::DoNotOptimize(one);
  }
  per_token(state, pieces);
}

void WriteBodies(benchmark::State& state) {
  const auto e = engine();
  const auto& backend = e->settings().backend;
  // Every plan is made before the loop, so only writing the wire parts and joining the body is
  // timed.
  const auto pieces = velquorin::core::recognize::pieces::pieces(text());
  std::vector<velquorin::core::plan::Plan> plans;
  // Windows of kWindow pieces, the last possibly shorter; were kWindow 4, ten pieces would give
  // 0..3, 4..7 and 8..9.
  for (std::size_t start = 0; start < pieces.size(); start += kWindow) {
    const std::size_t end = std::min(start + kWindow, pieces.size());
    auto questions = velquorin::core::recognize::questions::step_one_questions(text(), pieces,
                                                                               start, end, {});
    // window_plan takes the window's last piece, hence end - 1; missing questions become an error
    // so a single check covers both failures.
    auto plan = questions ? recognize::window_plan(backend, text(), pieces, start, end - 1,
                                                   std::move(*questions))
                          : std::unexpected(error::Error(error::Defect{"no questions"}));
    if (!plan) {
      state.SkipWithError("a window could not be planned");
      return;
    }
    plans.push_back(std::move(*plan));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset each iteration, so body_bytes reports the size of one pass over all windows.
    bytes = 0;
    for (const velquorin::core::plan::Plan& plan : plans) {
      auto parts = velquorin::core::adapters::vantoline::request::parts(plan);
      if (!parts) {
        state.SkipWithError("a plan could not be written");
        return;
      }
      const std::string body = velquorin::core::adapters::vantoline::request::join(
          parts->state, parts->model, parts->questions);
      bytes += body.size();
      benchmark::DoNotOptimize(body.data());
    }
  }
  per_token(state, pieces.size());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// The library picks the iteration count for these cases.
BENCHMARK(RecognizeText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlanStepOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteBodies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
