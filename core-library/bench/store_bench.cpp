// The answer store against bare SQLite doing the same work, in one run;
// every case counts answers, so the ratios read straight off:
//   StoreLookup (Store::lookup of 100,000 stored answers) against
//   FloorLookup (one prepared statement of 500 keys, bound and stepped per
//   chunk, copying the same columns out); and
//   StoreWrite (Store::write of 100,000 answers in batches of 400) against
//   FloorWrite (the same three prepared statements per row, one
//   transaction per batch, with the same settings).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "core/pack.h"
#include "engine/cancel.h"
#include "engine/store.h"

namespace {

using namespace velquorin;
using core::pack::QuestionKey;

// Builds one fixed set of 100,000 answer rows and times the answer store against direct SQLite
// calls on the same rows, counting answers in every case. The shared state is two function-local
// statics: data() holds the rows, and filled() holds a store that already has all of them written.
// Both are built on the first call. Each benchmark calls them before its timed loop, so building
// them is never timed. The floor lookup reads the SQLite file that filled() leaves in its folder.
// Each write iteration starts from a new folder, and opening and closing are done with timing
// paused.
constexpr std::size_t kAnswers = 100'000;
constexpr std::size_t kWriteBatch = 400;
// 100,000 keys make exactly 200 chunks of 500, so keys[at + i] in the floor lookup never goes past
// the end.
constexpr std::size_t kChunk = 500;
constexpr std::string_view kUrl = "https://api.dolvenra.com/v1/vantoline";
constexpr std::string_view kModel = "zil-1.13.0";

// Mixes each byte from i, its position and salt, then overwrites the first sizeof i bytes with i
// itself, so every i gets a different key. A different salt changes only the remaining bytes.
// Example: i = 0, salt = 0, byte 9 is (0 ^ 279 ^ 0) truncated to 23.
QuestionKey key_of(std::size_t i, std::uint8_t salt) {
  QuestionKey::Bytes b{};
  for (std::size_t j = 0; j < b.size(); ++j) {
    // j % 4 * 8 cycles the shift through 0, 8, 16 and 24, so each group of four bytes repeats the
    // same pattern of product bytes, varied by j * 31.
    b[j] = static_cast<std::uint8_t>((i * 2654435761u >> (j % 4 * 8)) ^ (j * 31) ^ salt);
  }
  std::memcpy(b.data(), &i, sizeof i);
  return QuestionKey(b);
}

// 100,000 answers over 250 states, as 250 requests of 400 questions each
// would give them.
struct Data {
  std::vector<std::shared_ptr<const core::pack::State>> states;
  std::vector<std::string> questions;
  std::vector<std::string> answers;
  std::vector<engine::store::AnswerRow> rows;
  std::vector<QuestionKey> keys;

  explicit Data(std::uint8_t salt) {
    // 100,000 / 400 gives 250 states, one per write batch. Row i takes states[i / 400], so all 400
    // rows of a batch share one state.
    for (std::size_t s = 0; s < kAnswers / kWriteBatch; ++s) {
      states.push_back(core::pack::State::make(
          R"({"text":"review )" + std::to_string(s) +
              R"(: the battery lasts two days and the screen is bright enough outdoors"})",
          80));
    }
    for (std::size_t i = 0; i < kAnswers; ++i) {
      questions.push_back(R"({"id":")" + std::to_string(i % 16) +
                          R"(","text":"Is the customer satisfied with the purchase?"})");
      // 100000 + i stays six digits for every i below 100,000, so each answer is a distinct
      // decimal such as 0.100005 for i = 5.
      answers.push_back(R"({"type":"noul","p":0.)" + std::to_string(100000 + i) + "}");
    }
    // Questions and answers are complete before this pass, so their elements stay where they are
    // while the rows are built from them.
    for (std::size_t i = 0; i < kAnswers; ++i) {
      keys.push_back(key_of(i, salt));
      rows.push_back(engine::store::AnswerRow{keys.back(), kUrl, kModel,
                                              states[i / kWriteBatch].get(), questions[i],
                                              answers[i], "zil-1.13.0-b7",
                                              core::pack::Tokens{120, 3}, 1700000000, "live"});
    }
  }
};

// Built with salt 0 on first use and kept for the whole run; the write benchmark uses salt 1 for
// its spare row.
const Data& data() {
  static const Data d(0);
  return d;
}

// A store holding every answer of data(), written once for the lookups.
struct Filled {
  bench::BenchFolder folder;
  std::optional<engine::store::Store> store;
  Filled() {
    // Store::open returns something that is dereferenced unchecked here; the store lives in the
    // optional so it can be built after the folder member.
    store.emplace(*engine::store::Store::open(folder.path(), engine::store::Mode::RecordAndReplay,
                                              false));
    const auto& rows = data().rows;
    for (std::size_t at = 0; at < rows.size(); at += kWriteBatch) {
      // Writes in the same 250 batches of 400 as the timed write. Any failed batch aborts, so
      // lookups never run against a partly filled store.
      if (!store->write(std::span(rows).subspan(at, kWriteBatch), engine::Cancel())) std::abort();
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_StoreLookup(benchmark::State& state) {
  auto& store = *filled().store;
  const engine::Cancel stop;
  const auto& keys = data().keys;
  for (auto _ : state) {
    auto found = store.lookup(keys, stop);
    // Only the last of the 100,000 results is checked for an answer, as a sign that the lookup ran
    // through to the end.
    if (!found || !(*found)[kAnswers - 1]) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAnswers));
}
BENCHMARK(BM_StoreLookup)->Unit(benchmark::kMillisecond);

// Holds the columns the floor lookup copies out of each row, matching what a lookup hands back.
struct Row {
  std::string answer;
  std::string answered_by;
  std::int64_t input = 0;
  std::int64_t output = 0;
};

void BM_FloorLookup(benchmark::State& state) {
  // The file is opened without SQLITE_OPEN_CREATE, so it must already exist in the filled store's
  // folder.
  const auto file = filled().folder.path() / "velquorin.sqlite";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string sql =
      "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key IN (?";
  // Builds one statement with 500 placeholders, so each chunk is a single bound and stepped query.
  for (std::size_t i = 1; i < kChunk; ++i) sql += ",?";
  sql += ")";
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  const auto& keys = data().keys;
  for (auto _ : state) {
    std::vector<Row> rows;
    rows.reserve(kAnswers);
    for (std::size_t at = 0; at < keys.size(); at += kChunk) {
      for (std::size_t i = 0; i < kChunk; ++i) {
        // SQLITE_STATIC is enough because the keys live in data() for the whole run. Rebinding
        // every placeholder overwrites the previous chunk's values after the reset.
        sqlite3_bind_blob(s, static_cast<int>(i + 1), keys[at + i].bytes().data(), 32,
                          SQLITE_STATIC);
      }
      while (sqlite3_step(s) == SQLITE_ROW) {
        rows.push_back(Row{
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 1))),
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 2))),
            sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4)});
      }
      sqlite3_reset(s);
    }
    // Each of the 100,000 stored keys should come back once, so any other count marks the run as
    // failed.
    if (rows.size() != kAnswers) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(s);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAnswers));
}
BENCHMARK(BM_FloorLookup)->Unit(benchmark::kMillisecond);

void BM_StoreWrite(benchmark::State& state) {
  const auto& rows = data().rows;
  // Built from salt 1, so its keys differ from every timed row's key.
  const Data& spare = *new Data(1);
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<bench::BenchFolder>();
    std::optional<engine::store::Store> store;
    if (auto opened =
            engine::store::Store::open(folder->path(), engine::store::Mode::RecordOnly, false)) {
      store.emplace(std::move(*opened));
    }
    // Connect and initialise outside the timing.
    if (!store || !store->write(std::span(spare.rows).first(1), engine::Cancel())) std::abort();
    state.ResumeTiming();
    // 250 timed batches into an empty store. A failed batch is only reported, and the loop goes
    // on.
    for (std::size_t at = 0; at < rows.size(); at += kWriteBatch) {
      if (!store->write(std::span(rows).subspan(at, kWriteBatch), engine::Cancel())) {
        state.SkipWithError("write failed");
      }
    }
    state.PauseTiming();
    // The store is released before its folder so the database closes before its files are removed;
    // both steps run paused.
    store.reset();
    folder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAnswers));
}
// Two iterations, since each one writes the full 100,000 rows into a new store.
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond)->Iterations(2);

// Binds with an explicit length, so text need not be null-terminated. The rows' strings outlive
// each step because data() is static.
void text(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
}

void BM_FloorWrite(benchmark::State& state) {
  const auto& rows = data().rows;
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<bench::BenchFolder>();
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder->path() / "velquorin.sqlite").c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, bench::kFloorSchema, nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr, *sel = nullptr, *up = nullptr;
    sqlite3_prepare_v2(db, bench::kFloorInsertState, -1, &ins, nullptr);
    sqlite3_prepare_v2(db, bench::kFloorSelectState, -1, &sel, nullptr);
    sqlite3_prepare_v2(db, bench::kFloorUpsertAnswer, -1, &up, nullptr);
    state.ResumeTiming();
    for (std::size_t at = 0; at < rows.size(); at += kWriteBatch) {
      // One IMMEDIATE transaction per batch of 400 gives 250 commits, the same batching as the
      // store write.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (std::size_t i = at; i < at + kWriteBatch; ++i) {
        const auto& r = rows[i];
        // The 400 rows of a batch share one state, so the same digest and text go to the insert
        // 400 times. The id used for the answer always comes from the select by digest.
        sqlite3_bind_blob(ins, 1, r.state->digest().data(), 32, SQLITE_STATIC);
        text(ins, 2, r.state->text());
        sqlite3_step(ins);
        sqlite3_reset(ins);
        sqlite3_bind_blob(sel, 1, r.state->digest().data(), 32, SQLITE_STATIC);
        sqlite3_step(sel);
        const sqlite3_int64 id = sqlite3_column_int64(sel, 0);
        sqlite3_reset(sel);
        sqlite3_bind_blob(up, 1, r.key.bytes().data(), 32, SQLITE_STATIC);
        text(up, 2, r.url);
        text(up, 3, r.model);
        sqlite3_bind_int64(up, 4, id);
        text(up, 5, r.question);
        text(up, 6, r.answer);
        text(up, 7, r.answered_by);
        // tokens is dereferenced, so every row here must carry token counts; Data sets 120 and 3
        // for all of them.
        sqlite3_bind_int64(up, 8, static_cast<sqlite3_int64>(r.tokens->input_tokens));
        sqlite3_bind_int64(up, 9, static_cast<sqlite3_int64>(r.tokens->output_tokens));
        sqlite3_bind_int64(up, 10, r.taken_at);
        text(up, 11, r.origin);
        if (sqlite3_step(up) != SQLITE_DONE) state.SkipWithError("write failed");
        sqlite3_reset(up);
      }
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("commit failed");
      }
    }
    state.PauseTiming();
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_finalize(up);
    sqlite3_close_v2(db);
    folder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAnswers));
}
BENCHMARK(BM_FloorWrite)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
