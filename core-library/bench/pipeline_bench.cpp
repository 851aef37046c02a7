// Engine overhead per record, in one run: Engine::ask_all over 100,000
// short records at the default width of 4, every record quoted into one
// shared request state so that each request carries hundreds of questions,
// against the loopback responder answering each request at once:
//   PipelineEngineRecord (the answers written to a fresh answer folder),
//   PipelineEngineCache (a fresh cache folder: each record also looked up)
// against PipelineFloor (the same requests, packed beforehand, posted with
// the bare http::Client from 4 threads, the SHA-256 of every question key
// and one SQLite transaction per reply storing its answers).
// Compare real time per iteration and cpu_us_per_record (the process's CPU
// time per record; the responder runs in a process of its own).
// bench/pipeline.sh runs these with repetitions and prints the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor.h"
#include "bench/loopback.h"
#include "bench/pipeline_run.h"
#include "core/pack.h"
#include "core/pack/packer.h"
#include "engine/http/client.h"
#include "engine/http/post.h"

namespace {

using namespace velquorin;
using velquorin::bench::BenchFolder;
using velquorin::bench::Loopback;

// Every run, engine or floor, covers this many records, and report() divides CPU time by it.
constexpr std::size_t kRecords = 100'000;
// The floor's thread count, matching the engine's default width.
constexpr std::size_t kWidth = 4;

// Returns this process's user plus system CPU time in microseconds; work in the responder's own
// process is not counted.
double cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Spreads the summed CPU time over every record of every iteration; with Iterations(1) and 100,000
// records, 2,000,000 us gives 20 us per record.
void report(benchmark::State& state, double cpu, std::size_t requests) {
  const double records = static_cast<double>(state.iterations() * kRecords);
  state.counters["cpu_us_per_record"] = cpu / records;
  state.counters["requests"] = static_cast<double>(requests);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

// Each iteration builds a fresh folder and engine with timing paused, so only run_records is timed
// and only its CPU time is added; `cache` selects whether the engine also reads the folder back.
void engine_run(benchmark::State& state, bool cache) {
  double cpu = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<BenchFolder>();
    auto engine = bench::loopback_engine(folder->path(), cache);
    // The counters are taken before the run so the requests sent by this run alone can be found as
    // a difference afterwards.
    auto counters = (*engine->state(engine::Cancel()))->counters;
    const auto sent_before = counters->totals().requests_sent;
    state.ResumeTiming();
    const double start = cpu_us();
    const bench::RunCount ran = bench::run_records(*engine, kRecords);
    cpu += cpu_us() - start;
    state.PauseTiming();
    // An iteration counts only if the run returned no error and every record produced a row
    // without failure.
    if (ran.error || ran.rows != kRecords || ran.failed != 0) {
      state.SkipWithError(ran.error ? "the run failed" : "a row failed");
    }
    // Only the last iteration's request count survives into report().
    requests = counters->totals().requests_sent - sent_before;
    // Released with timing paused, the engine before the folder it was built on.
    engine.reset();
    folder.reset();
    state.ResumeTiming();
  }
  report(state, cpu, requests);
}

// The two engine cases differ only in the cache flag passed to loopback_engine.
void PipelineEngineRecord(benchmark::State& state) { engine_run(state, false); }
void PipelineEngineCache(benchmark::State& state) { engine_run(state, true); }

// The engine's requests for kRecords records, packed as its run packs them.
struct Packed {
  std::string url;
  std::string model;
  std::vector<core::pack::packer::Packed<core::pack::Ask>> requests;

  // Packs with an engine that has no storage, taking its backend URL, model JSON and pack limits
  // so the requests match what the engine's run would send.
  Packed() {
    auto engine = bench::loopback_engine(std::nullopt, false);
    url = engine->settings().backend.url.text();
    model = core::pack::model_json(engine->settings().backend.model.text()).value();
    bench::QuotedAsker asker(engine->settings().backend);
    core::pack::packer::Packer<core::pack::Ask> packer(
        engine->pack_limits(engine::facade::CallSettings{}), model);
    for (std::size_t i = 0; i < kRecords; ++i) {
      std::vector<core::pack::packer::Entry<core::pack::Ask>> entries;
      auto asks = asker.asks(i);
      if (!asks) std::abort();
      for (core::pack::Ask& ask : *asks) {
        // State and text are copied out before the ask itself is moved into the entry.
        auto state = ask.state;
        auto text = ask.text;
        entries.push_back({std::move(ask), std::move(state), std::move(text), 0});
      }
      // The packer appends each finished request to `requests`; any packing failure aborts, since
      // the floor cannot run without them.
      if (!packer.add(std::move(entries), requests)) std::abort();
    }
    // The last, partly filled request is only returned by close() and must be added by hand.
    if (auto last = packer.close()) requests.push_back(std::move(*last));
  }
};

// Built on first use, which PipelineFloor makes before its timing loop, so packing is never timed.
const Packed& packed() {
  static const Packed p;
  return p;
}

// SQLITE_STATIC means SQLite does not copy the text, so `t`'s bytes must outlive the step that
// uses them; every caller passes strings held by the static Packed, literals or the request.
void text(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
}

// One connection and its statements; one writer at a time.
struct FloorDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert_state = nullptr;
  sqlite3_stmt* select_state = nullptr;
  sqlite3_stmt* upsert = nullptr;
  std::mutex mutex;

  explicit FloorDb(const std::filesystem::path& folder) {
    sqlite3_open_v2((folder / "velquorin.sqlite").c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, bench::kFloorSchema, nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, bench::kFloorInsertState, -1, &insert_state, nullptr);
    sqlite3_prepare_v2(db, bench::kFloorSelectState, -1, &select_state, nullptr);
    sqlite3_prepare_v2(db, bench::kFloorUpsertAnswer, -1, &upsert, nullptr);
  }
  ~FloorDb() {
    sqlite3_finalize(insert_state);
    sqlite3_finalize(select_state);
    sqlite3_finalize(upsert);
    sqlite3_close_v2(db);
  }

  // One reply's answers in one transaction.
  bool write(const Packed& p, const core::pack::packer::Packed<core::pack::Ask>& request,
             const std::vector<core::pack::QuestionKey>& keys) {
    static constexpr std::string_view kAnswer = R"({"type":"noul","noul":0.75})";
    std::lock_guard lock(mutex);
    // BEGIN IMMEDIATE takes the write lock up front, so the whole reply is stored as one
    // transaction.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    const core::pack::State& st = *request.state;
    sqlite3_bind_blob(insert_state, 1, st.digest().data(), 32, SQLITE_STATIC);
    text(insert_state, 2, st.text());
    sqlite3_step(insert_state);
    sqlite3_reset(insert_state);
    // The state's row id is looked up by the same 32-byte digest just inserted and then bound to
    // every answer row.
    sqlite3_bind_blob(select_state, 1, st.digest().data(), 32, SQLITE_STATIC);
    sqlite3_step(select_state);
    const sqlite3_int64 id = sqlite3_column_int64(select_state, 0);
    sqlite3_reset(select_state);
    bool ok = true;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // keys[i] was built from request.tags[i], so the two vectors stay index-aligned.
      sqlite3_bind_blob(upsert, 1, keys[i].bytes().data(), 32, SQLITE_STATIC);
      text(upsert, 2, p.url);
      text(upsert, 3, "zil-1.13.0");
      sqlite3_bind_int64(upsert, 4, id);
      text(upsert, 5, *request.tags[i].text);
      text(upsert, 6, kAnswer);
      text(upsert, 7, "zil-1.13.0");
      sqlite3_bind_int64(upsert, 8, 100);
      sqlite3_bind_int64(upsert, 9, 1);
      sqlite3_bind_int64(upsert, 10, 1700000000);
      text(upsert, 11, "live");
      // The step comes before `&& ok`, so every key is still stored after an earlier failure.
      ok = sqlite3_step(upsert) == SQLITE_DONE && ok;
      sqlite3_reset(upsert);
    }
    // COMMIT runs even when an upsert failed; the result is false if either went wrong.
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }
};

void PipelineFloor(benchmark::State& state) {
  // Packing and the client are set up once, outside every iteration's timing.
  const Packed& p = packed();
  static const engine::http::Client client = engine::http::Client::with_roots(
      std::chrono::seconds(30), false, Loopback::get().roots_one);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<BenchFolder>();
    auto db = std::make_unique<FloorDb>(folder->path());
    // The threads share `next` to claim request indices and `failed` to flag any failure.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    state.ResumeTiming();
    const double start = cpu_us();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kWidth; ++t) {
      threads.emplace_back([&] {
        // Each next++ hands one index to exactly one thread; a thread stops once the indices run
        // past the last request.
        for (std::size_t i; (i = next++) < p.requests.size();) {
          const auto& request = p.requests[i];
          const engine::http::Request post{
              .url = p.url,
              .body = request.body,
              .key = "bench-key",
              .timeout = std::nullopt,
              .limits = {engine::http::reply_limit(request.body.size()), 1 << 20}};
          auto reply = client.post(post);
          // A failed or non-200 reply ends only this thread; the others keep posting.
          if (!reply || reply->status != 200) {
            failed = true;
            return;
          }
          // Hashes one key per question, as the engine would, before storing the answers.
          std::vector<core::pack::QuestionKey> keys;
          keys.reserve(request.tags.size());
          for (const core::pack::Ask& ask : request.tags) {
            keys.push_back(
                core::pack::QuestionKey::of(p.url, p.model, request.state->text(), *ask.text));
          }
          if (!db->write(p, request, keys)) failed = true;
        }
      });
    }
    // Thread start-up and joining fall inside the timed section, as does the engine's own work.
    for (std::thread& t : threads) t.join();
    cpu += cpu_us() - start;
    state.PauseTiming();
    if (failed) state.SkipWithError("a floor request failed");
    db.reset();
    folder.reset();
    state.ResumeTiming();
  }
  // The floor's request count is simply the number of packed requests.
  report(state, cpu, p.requests.size());
}

// One iteration per case; real time is reported because the work runs on several threads.
BENCHMARK(PipelineFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PipelineEngineRecord)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PipelineEngineCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
