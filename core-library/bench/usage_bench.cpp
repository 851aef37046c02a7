// The usage counters on a request's path, against their floor, in one run:
//   CountAttempt (the once-only start-up check, the counters' lock, the
//   room for one pending entry, the month text, the engine totals and the
//   pending entry) without a ledger and with one (the write-behind thread
//   adding to the month file meanwhile), against
//   FloorMutexCounter (one mutex taken and released around two additions).
// Each case counts attempts; "allocs_in_count" is the number of allocations
// made on the counting thread between the end of the attempt's step (run
// under the lock) and count_attempt's return, over all attempts (it must be
// 0); "allocs_before_step" those made before the step ran.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <new>

#include "engine/usage.h"

namespace {

// Allocations made by the current thread.
thread_local std::uint64_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC 12 takes the free() of a replaced operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using velquorin::engine::usage::Counters;

void run(benchmark::State& state, Counters& counters) {
  std::uint64_t in_count = 0;
  std::uint64_t before_step = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    const std::uint64_t start = allocations;
    std::uint64_t stepped = 0;
    const bool counted = counters
                             .count_attempt(false,
                                            [&]() -> std::expected<void, velquorin::engine::error::Error> {
                                              stepped = allocations;
                                              return {};
                                            })
                             .has_value();
    before_step += stepped - start;
    in_count += allocations - stepped;
    if (!counted) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_in_count"] = static_cast<double>(in_count);
  // Shows that the count is live: the lock is taken with the room that the
  // count then uses.
  state.counters["allocs_before_step"] = static_cast<double>(before_step);
  if (failed != 0) state.SkipWithError("an attempt was refused");
}

void CountAttemptWithoutLedger(benchmark::State& state) {
  auto counters = Counters::make(std::nullopt);
  run(state, *counters);
}
BENCHMARK(CountAttemptWithoutLedger);

void CountAttemptWithLedger(benchmark::State& state) {
  char name[] = "/tmp/velquorin-usage-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder = std::filesystem::path(name) / "usage";
  {
    auto counters = Counters::make(folder);
    run(state, *counters);
  }
  std::filesystem::remove_all(name);
}
BENCHMARK(CountAttemptWithLedger)->UseRealTime();

void FloorMutexCounter(benchmark::State& state) {
  std::mutex mutex;
  std::uint64_t sent = 0, retries = 0;
  for (auto _ : state) {
    std::lock_guard guard(mutex);
    ++sent;
    retries += 0;
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(retries);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorMutexCounter);

}  // namespace
