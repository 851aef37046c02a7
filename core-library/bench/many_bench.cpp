// The row stream's own cost, in one run: decide_many over 100,000 short
// records at the default width of 4 (records made lazily, quoted beside a
// shared context so that each request carries hundreds of questions, each
// row judged and handed to the caller) next to Engine::ask_all over the same
// records with the same asker on the calling thread, rows dropped. Both post
// to the loopback responder and store nothing. Compare real time and
// cpu_us_per_record; the aim is decide_many within 1.2x of ask_all.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bench/loopback.h"
#include "bench/pipeline_run.h"
#include "engine/cancel.h"
#include "engine/pipeline.h"
#include "engine/pipeline/ask_all.h"
#include "public/asking.h"
#include "public/batch.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/question.h"

namespace {

using namespace velquorin;
namespace asking = public_::asking;

constexpr std::size_t kRecords = 100'000;
constexpr const char* kContext = "Reviews of one phone, one per record.";

double cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

const public_::question::Question& question() {
  static const public_::question::Question q =
      public_::question::Question::from_json(R"({"decide":"Is the customer satisfied?"})").value();
  return q;
}

public_::engine::Engine public_engine() {
  auto facade = bench::loopback_engine(std::nullopt, false);
  return public_::engine::Engine::from_settings(facade->settings(), bench::Loopback::get().roots_one,
                                                std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, {})
      .value();
}

void report(benchmark::State& state, double cpu) {
  const double records = static_cast<double>(state.iterations() * kRecords);
  state.counters["cpu_us_per_record"] = cpu / records;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

// Feeds records 0 .. count - 1 as the run asks for them, as many at once as
// it has room for; counts the rows.
class TextHost {
 public:
  using Port = engine::pipeline::Port<asking::Text, asking::Miss>;
  TextHost(Port port, std::size_t& rows, std::size_t& failed)
      : port_(std::move(port)), rows_(rows), failed_(failed) {}
  bool ask(std::size_t room) {
    using Ev = engine::pipeline::Event<asking::Text, asking::Miss>;
    if (next_ >= kRecords) return !port_.send(Ev{Ev::End{}});
    engine::pipeline::Inputs<asking::Text, asking::Miss> inputs;
    for (; room > 0 && next_ < kRecords; --room, ++next_) {
      inputs.items.push_back(asking::Text{bench::record_text(next_), next_});
    }
    return !port_.send(Ev{std::move(inputs)});
  }
  bool row(std::size_t, engine::pipeline::RowResult<asking::Decisions> result) {
    ++rows_;
    if (!result) ++failed_;
    return false;
  }

 private:
  Port port_;
  std::size_t next_ = 0;
  std::size_t& rows_;
  std::size_t& failed_;
};

void ManyAskAll(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const public_::engine::Engine e = public_engine();
    const auto& facade = *e.facade();
    asking::Decisions asker =
        asking::Decisions::make(facade.settings().backend, std::nullopt, question(),
                                public_::engine::evidence(kContext, "the shared context").value());
    engine::facade::CallSettings call;
    call.shared_context = true;
    std::size_t rows = 0;
    std::size_t failed = 0;
    state.ResumeTiming();
    const double start = cpu_us();
    auto ran = facade.ask_all(
        asker, call,
        [&](TextHost::Port port) { return TextHost(std::move(port), rows, failed); },
        engine::Cancel());
    cpu += cpu_us() - start;
    if (!ran || rows != kRecords || failed != 0) state.SkipWithError("the run failed");
  }
  report(state, cpu);
}

void ManyDecide(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const public_::engine::Engine e = public_engine();
    public_::options::CallOptions options;
    options.context = kContext;
    std::size_t rows = 0;
    bool failed = false;
    state.ResumeTiming();
    const double start = cpu_us();
    auto stream = e.decide_many_with(
        question(),
        public_::batch::Records<std::string>([at = std::size_t{0}]() mutable -> std::optional<std::string> {
          if (at >= kRecords) return std::nullopt;
          return bench::record_text(at++);
        }),
        std::move(options));
    while (auto pulled = stream->pull()) {
      if (!*pulled) {
        failed = true;
        break;
      }
      ++rows;
      benchmark::DoNotOptimize(pulled->value().value.probability);
    }
    stream.reset();
    cpu += cpu_us() - start;
    if (failed || rows != kRecords) state.SkipWithError("the stream failed");
  }
  report(state, cpu);
}

}  // namespace

BENCHMARK(ManyAskAll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ManyDecide)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
