/*
 * Tests Store against real SQLite files in temporary folders. It checks which modes create and
 * write the folder and database, and that lookups split keys into queries and return one entry per
 * key. It checks how kept statements and write transactions behave while another connection holds
 * a lock, and how waits are timed and cancelled through scripted or signalling clocks. It also
 * covers rolling back a hot journal, leaving an unknown version alone, and refusing folders, file
 * paths and linked databases. Finally it tests replaying or importing a JSON-lines file. Raw
 * stands for another process's connection to the same file.
 */
#include "engine/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/json.h"
#include "engine/store/fixture.h"
#include "engine/store/folder.h"
#include "engine/store/probe.h"
#include "testing/child.h"
#include "testing/scripted_clock.h"
#include "testing/temp_folder.h"
#include "testing/watchdog.h"

namespace velquorin::engine::store {
namespace {

using core::pack::QuestionKey;
using test::TempFolder;

constexpr std::string_view kUrl = "https://api.dolvenra.com/v1/vantoline";
constexpr std::string_view kModel = "zil-1.13.0";

// RecordingNotWritten as an Error, the failure most refusals here expect.
error::Error not_written() { return error::RecordingNotWritten{}; }

// Writes n little-endian into the first four bytes and a fixed nonzero value into the last,
// leaving the rest zero. For example, key_number(1) starts 01 00 00 00, so distinct n below 2^32
// give distinct keys.
QuestionKey key_number(std::uint32_t n) {
  QuestionKey::Bytes b{};
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  b[31] = 0x5a;
  return QuestionKey(b);
}

// Rows with their own texts, which the borrowed AnswerRows point into.
struct Batch {
  // One state shared by every row. Rows keep a raw pointer to it, so the Batch must outlive any
  // use of its rows.
  std::shared_ptr<const core::pack::State> state =
      core::pack::State::make(R"({"text":"the battery lasts two days"})", 30);
  std::vector<std::string> answers;
  std::vector<AnswerRow> rows;

  Batch(std::uint32_t first, std::uint32_t count, std::string_view answer = "a") {
    // All answers are in place before the second loop takes views of answers[i]. Those views stay
    // valid only while this vector is not resized.
    answers.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // For example, Batch(2, 3, "boom") yields boom2, boom3 and boom4.
      answers.push_back(std::string(answer) + std::to_string(first + i));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      // Every row has tokens {10, 2}, taken_at 1700000000 and origin "live". Only the key and the
      // answer differ between rows.
      rows.push_back(AnswerRow{key_number(first + i), kUrl, kModel, state.get(),
                               R"({"q":"Is it good?"})", answers[i], "zil-1.13.0-b7",
                               core::pack::Tokens{10, 2}, 1700000000, "live"});
    }
  }
  // Keys in row order, which is also the order lookup answers in.
  std::vector<QuestionKey> keys() const {
    std::vector<QuestionKey> k;
    for (const auto& r : rows) k.push_back(r.key);
    return k;
  }
};

// A second connection to a store's database, as another process would hold.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::filesystem::path& file) {
    // Opened without SQLITE_OPEN_CREATE, so the database file must already exist.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~Raw() { sqlite3_close_v2(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  // Returns the first column of the first row, or -1 when the statement yields no row.
  std::int64_t integer(const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK);
    std::int64_t v = -1;
    if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
};

// When open fails, the failure message carries the error kind, so a test shows which refusal it
// met.
Store open(const std::filesystem::path& folder, Mode mode, bool private_folder = false) {
  auto store = Store::open(folder, mode, private_folder);
  EXPECT_TRUE(store) << static_cast<int>(store.error().kind());
  return std::move(*store);
}

mode_t bits_of(const std::filesystem::path& p) {
  struct stat s {};
  EXPECT_EQ(stat(p.c_str(), &s), 0);
  return s.st_mode & 0777;
}

// A real clock that tells when a waiter first sleeps on it.
class SignallingClock final : public clock::Clock {
 public:
  // Real time, so a test using this clock truly waits for another connection's lock.
  clock::Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  void sleep_for(clock::Duration d) const override {
    // Set before sleeping, so the test thread knows the call is already blocked on the lock before
    // it commits or stops.
    slept_.set();
    std::this_thread::sleep_for(d);
  }
  test::Event& slept() const { return slept_; }

 private:
  // mutable because sleep_for is const in the Clock interface.
  mutable test::Event slept_;
};

TEST(Store, ModesDecideWhatIsCreatedAndWritten) {
  struct Case {
    Mode mode;
    bool writes;
  };
  // Only ReplayOnly writes nothing. Each writing mode must create the folder on its first write,
  // not on open.
  constexpr Case kCases[] = {{Mode::ReplayOnly, false},
                             {Mode::RecordOnly, true},
                             {Mode::RecordAndReplay, true},
                             {Mode::RecordWithoutReplay, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TempFolder temp;
    const auto folder = temp / "answers/inner";
    Store store = open(folder, c.mode);
    const Batch batch(0, 3);
    const Cancel stop;
    // Lookups of a folder holding neither file create nothing.
    auto none = store.lookup(batch.keys(), stop);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::vector<std::optional<Found>>(3));
    EXPECT_FALSE(std::filesystem::exists(folder));

    // A ReplayOnly write also succeeds; it simply stores nothing.
    ASSERT_TRUE(store.write(batch.rows, stop));
    EXPECT_EQ(std::filesystem::exists(folder), c.writes);
    // A probe exists exactly for the modes that write.
    EXPECT_EQ(store.probe().has_value(), c.writes);
    auto found = store.lookup(batch.keys(), stop);
    ASSERT_TRUE(found);
    if (!c.writes) {
      EXPECT_EQ(*found, std::vector<std::optional<Found>>(3));
      continue;
    }
    EXPECT_EQ(bits_of(folder), 0700u);
    EXPECT_EQ(bits_of(temp / "answers"), 0700u);
    // The database file gives group and others no access at all.
    EXPECT_EQ(bits_of(folder / "velquorin.sqlite") & 0077, 0u);
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[1], (Found{"a1", "zil-1.13.0-b7", core::result::Usage{10, 2}}));

    Raw raw(folder / "velquorin.sqlite");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
    // 2 is SQLite's incremental auto-vacuum.
    EXPECT_EQ(raw.integer("PRAGMA auto_vacuum"), 2);
    // One states row serves all three answers, since every row of a Batch points to the same
    // state.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM states"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answers"), 3);
  }
}

TEST(Store, LookupsAskAtMostFiveHundredKeysAQuery) {
  TempFolder temp;
  Store store = open(temp.path(), Mode::RecordAndReplay);
  const Cancel stop;
  // 1200 stored keys plus two more make 1202 keys. In queries of at most 500, that is 500 + 500 +
  // 202, three queries.
  const Batch batch(0, 1200);
  ASSERT_TRUE(store.write(batch.rows, stop));
  std::vector<QuestionKey> keys = batch.keys();
  keys.push_back(key_number(5000));  // never stored
  // The repeated key gets its own answer in its own position.
  keys.push_back(keys.front());      // asked twice, answered twice
  auto found = store.lookup(keys, stop);
  ASSERT_TRUE(found);
  EXPECT_EQ(store.lookup_queries(), 3u);
  ASSERT_EQ(found->size(), 1202u);
  EXPECT_EQ((*found)[1199]->answer, "a1199");
  EXPECT_FALSE((*found)[1200]);
  EXPECT_EQ((*found)[1201]->answer, "a0");

  // An empty key list answers an empty vector without running a query, so the count stays 3.
  EXPECT_TRUE(store.lookup({}, stop)->empty());
  EXPECT_EQ(store.lookup_queries(), 3u);
}

// The store keeps its statements prepared between calls: none may keep a
// lock that stops another process writing, and a later lookup of the same
// key count must see what that process wrote.
TEST(Store, KeptStatementsLeaveTheDatabaseToOtherWriters) {
  TempFolder temp;
  Store store = open(temp.path(), Mode::RecordAndReplay);
  const Cancel stop;
  const Batch batch(0, 2);
  ASSERT_TRUE(store.write(batch.rows, stop));
  Raw raw(temp / "velquorin.sqlite");
  // Taking and releasing an exclusive lock proves the statements the write kept prepared hold no
  // lock.
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  ASSERT_EQ(raw.exec("ROLLBACK"), SQLITE_OK);
  // Counts 1, 3 and 500 each use their own kept statement, run once before the other connection
  // writes.
  for (const std::uint32_t count : {1u, 3u, 500u}) {
    SCOPED_TRACE(count);
    std::vector<QuestionKey> keys;
    // Keys start at 10000 times the count, so the three rounds ask disjoint keys.
    for (std::uint32_t i = 0; i < count; ++i) keys.push_back(key_number(10'000 * count + i));
    auto before = store.lookup(keys, stop);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->back());
    // This succeeds only if the lookup just run left no read lock behind.
    ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    const std::string insert =
        "INSERT INTO answers (key, url, model, state, question, answer, answered_by, "
        "taken_at, origin) VALUES (x'" + keys.back().hex() +
        "', 'u', 'm', 1, 'q', 'elsewhere', 'zil-1.13.0-b7', 1700000000, 'live')";
    ASSERT_EQ(raw.exec(insert.c_str()), SQLITE_OK);
    ASSERT_EQ(raw.exec("COMMIT"), SQLITE_OK);
    auto after = store.lookup(keys, stop);
    ASSERT_TRUE(after);
    // The inserted row names no token columns and reads back without usage.
    EXPECT_EQ(after->back(), (Found{"elsewhere", "zil-1.13.0-b7", std::nullopt}));
    // Only the last key was inserted. With count 1, front and back are the same key.
    EXPECT_FALSE(after->front() && count > 1);
  }
}

TEST(Store, LaterRowsReplaceAndLargeCountsReadBackUnknown) {
  TempFolder temp;
  Store store = open(temp.path(), Mode::RecordAndReplay);
  const Cancel stop;
  Batch first(0, 3, "old");
  ASSERT_TRUE(store.write(first.rows, stop));
  Batch second(0, 3, "new");
  // 2^63 input tokens exceeds a signed 64-bit integer. The row is still written, with its output
  // count 1 stored, but its usage reads back unknown.
  second.rows[0].tokens = core::pack::Tokens{9'223'372'036'854'775'808ULL, 1};
  second.rows[1].tokens = std::nullopt;
  // 2^63 - 1, the largest signed 64-bit value, is stored and read back exactly.
  second.rows[2].tokens = core::pack::Tokens{9'223'372'036'854'775'807ULL, 0};
  second.rows[2].origin = "imported";
  // The same three keys again: the rows are replaced, not added, so the count stays 3.
  ASSERT_TRUE(store.write(second.rows, stop));
  auto found = store.lookup(second.keys(), stop);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0], (Found{"new0", "zil-1.13.0-b7", std::nullopt}));
  EXPECT_EQ((*found)[1], (Found{"new1", "zil-1.13.0-b7", std::nullopt}));
  EXPECT_EQ((*found)[2]->tokens, (core::result::Usage{9'223'372'036'854'775'807ULL, 0}));
  Raw raw(temp / "velquorin.sqlite");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM answers"), 3);
  EXPECT_EQ(raw.integer("SELECT output_tokens FROM answers WHERE answer = 'new0'"), 1);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM answers WHERE origin = 'imported'"), 1);
}

TEST(Store, AFailedWriteLeavesTheDatabaseAsItWas) {
  TempFolder temp;
  Store store = open(temp.path(), Mode::RecordOnly);
  const Cancel stop;
  ASSERT_TRUE(store.write(Batch(0, 2).rows, stop));
  {
    Raw raw(temp / "velquorin.sqlite");
    // The trigger aborts only the insert of boom4, the last row of the next batch.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON answers WHEN NEW.answer = 'boom4' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              SQLITE_OK);
  }
  Batch failing(2, 3, "boom");  // the last row, boom4, fails
  // boom2 and boom3 went in before the abort and are rolled back with it, so the count stays 2.
  EXPECT_EQ(store.write(failing.rows, stop).error(), not_written());
  Raw raw(temp / "velquorin.sqlite");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM answers"), 2);
  // No transaction was left open: the store writes again.
  ASSERT_TRUE(store.write(Batch(10, 1).rows, stop));
  EXPECT_EQ(raw.integer("SELECT count(*) FROM answers"), 3);
}

// Answers in hand were paid for: a write waits out a stopped call for 5 s
// of its busy database and only then gives up, rolling its batch back.
TEST(Store, AStoppedWriteWaitsFiveSecondsForABusyCommitThenRollsBack) {
  test::with_watchdog([] {
    TempFolder temp;
    Store store = open(temp.path(), Mode::RecordOnly);
    ASSERT_TRUE(store.write(Batch(0, 1).rows, Cancel()));
    // A reader in the middle of a read transaction: the batch's rows go in,
    // but its commit cannot take the exclusive lock.
    Raw reader(temp / "velquorin.sqlite");
    // The read transaction holds a shared lock that the store's commit must wait for.
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    EXPECT_EQ(reader.integer("SELECT count(*) FROM answers"), 1);

    test::ScriptedClock clock;
    Cancel stop;
    // The store's waits go through the stop token's clock, so the scripted clock both times them
    // and counts the sleeps.
    stop.token().set_clock(clock);
    int sleeps = 0;
    clock::Instant stopped{};
    clock.on_sleep([&](clock::Duration) {
      // The stop arrives on the third sleep, while the commit is already waiting. The write must
      // then wait 5 s more before giving up.
      if (++sleeps == 3) {
        stop.stop();
        stopped = clock.now();
      }
    });
    EXPECT_EQ(store.write(Batch(1, 50).rows, stop).error(), not_written());
    const clock::Duration after_stop = clock::until(stopped, clock.now());
    EXPECT_GE(after_stop, std::chrono::seconds(5));
    // At most 200 ms of slack past the 5 s after the stop.
    EXPECT_LT(after_stop, std::chrono::seconds(5) + std::chrono::milliseconds(200));
    for (const auto& slice : clock.slices()) EXPECT_LE(slice, kWaitSlice);
    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    // Still 1: the 50 rows of the failed write were rolled back.
    EXPECT_EQ(reader.integer("SELECT count(*) FROM answers"), 1);
    ASSERT_TRUE(store.write(Batch(1, 1).rows, Cancel()));
    EXPECT_EQ(reader.integer("SELECT count(*) FROM answers"), 2);
  });
}

// Two runs on one folder: one holds the write lock while the other's call
// is cancelled. The cancelled run still writes every answer it received
// once the lock is free; its lookups keep ending with the stop.
TEST(Store, AWriteWaitsForAnotherWriterEvenAfterACancelButALookupDoesNot) {
  test::with_watchdog([] {
    TempFolder temp;
    Store store = open(temp.path(), Mode::RecordAndReplay);
    ASSERT_TRUE(store.write(Batch(0, 1).rows, Cancel()));
    // A second Store on the same folder reads what the cancelled write commits.
    Store other = open(temp.path(), Mode::RecordAndReplay);
    Raw holder(temp / "velquorin.sqlite");

    // The other writer finishes: the write goes through after waiting.
    {
      ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
      SignallingClock clock;
      Cancel stop;
      stop.token().set_clock(clock);
      std::expected<void, error::Error> result;
      // The write runs on its own thread because it blocks until holder commits.
      std::thread writer([&] { result = store.write(Batch(1, 1).rows, stop); });
      // The writer's first sleep shows it is blocked on holder's lock. The 10 s bound turns a hang
      // into a failure.
      ASSERT_TRUE(clock.slept().wait_for(std::chrono::seconds(10)));
      ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
      writer.join();
      EXPECT_TRUE(result);
      EXPECT_EQ(holder.integer("SELECT count(*) FROM answers"), 2);
    }
    // The call is cancelled while the other writer holds on; its answers
    // are written once the lock is released.
    {
      ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
      SignallingClock clock;
      Cancel stop;
      stop.token().set_clock(clock);
      std::expected<void, error::Error> result;
      std::thread writer([&] { result = store.write(Batch(2, 20).rows, stop); });
      ASSERT_TRUE(clock.slept().wait_for(std::chrono::seconds(10)));
      // Stopped while blocked. The write must still complete once the commit below releases the
      // lock.
      stop.stop();
      ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
      writer.join();
      EXPECT_TRUE(result) << static_cast<int>(result.error().kind());
      auto found = other.lookup(Batch(2, 20).keys(), Cancel());
      ASSERT_TRUE(found);
      // Every one of the 20 answers was written.
      for (const auto& f : *found) EXPECT_TRUE(f.has_value());
    }
    // A lookup of a cancelled call ends its wait with the stop.
    {
      ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
      SignallingClock clock;
      Cancel stop;
      stop.token().set_clock(clock);
      std::expected<std::vector<std::optional<Found>>, error::Error> result;
      std::thread reader([&] { result = store.lookup(Batch(0, 1).keys(), stop); });
      ASSERT_TRUE(clock.slept().wait_for(std::chrono::seconds(10)));
      // Unlike the write, the lookup ends at the stop while the lock is still held, and reports
      // Cancelled.
      stop.stop();
      reader.join();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), error::Error(error::Cancelled{}));
      // Releases the lock the lookup gave up on, before holder closes.
      ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
    }
  });
}

// While BEGIN IMMEDIATE holds the database against every other connection,
// no wait calls into the caller: only the stop token is tested.
TEST(Store, NoWaitInsideATransactionRunsTheCallersCheck) {
  test::with_watchdog([] {
    struct Case {
      std::string_view name;
      // true: a lookup that initialises a new database; false: a write.
      bool initialise;
    };
    for (const Case c : {Case{"the first connection's set-up", true}, Case{"a write", false}}) {
      SCOPED_TRACE(c.name);
      TempFolder temp;
      Store store = open(temp.path(), Mode::RecordAndReplay);
      if (c.initialise) {
        // Not yet initialised (version 0), and holding a table, so that only
        // the set-up's commit waits for the reader.
        sqlite3* made = nullptr;
        const auto file = temp / "velquorin.sqlite";
        // The database has a table but user_version 0, so the store's first connection must run
        // its set-up and commit it.
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &made, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(made, "CREATE TABLE other (a)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close_v2(made);
      } else {
        ASSERT_TRUE(store.write(Batch(0, 1).rows, Cancel()));
      }
      // A reader holding the shared lock: the commit waits for it.
      Raw reader(temp / "velquorin.sqlite");
      ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
      // The read takes the shared lock the store's commit has to wait for.
      ASSERT_EQ(reader.integer("SELECT count(*) FROM sqlite_master") >= 0, true);
      test::ScriptedClock clock;
      int checks = 0;
      // The caller's check counts its calls and never asks to stop.
      Cancel stop = Cancel().with_check([&] {
        ++checks;
        return false;
      });
      stop.token().set_clock(clock);
      int sleeps = 0;
      // The reader commits on the third sleep, releasing the lock so the store's commit can
      // finish.
      clock.on_sleep([&](clock::Duration) {
        if (++sleeps == 3) {
          EXPECT_EQ(reader.exec("COMMIT"), SQLITE_OK);
        }
      });
      if (c.initialise) {
        EXPECT_TRUE(store.lookup(Batch(0, 1).keys(), stop));
      } else {
        EXPECT_TRUE(store.write(Batch(1, 1).rows, stop));
      }
      EXPECT_GE(sleeps, 3) << "the commit waited for the reader";
      // The caller's check was never called during the waits inside the transaction.
      EXPECT_EQ(checks, 0);
    }
  });
}

TEST(Store, ABusyStepGivesUpAfterItsLimit) {
  TempFolder temp;
  Store store = open(temp.path(), Mode::RecordOnly);
  ASSERT_TRUE(store.write(Batch(0, 1).rows, Cancel()));
  Raw other(temp / "velquorin.sqlite");
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  test::ScriptedClock clock;
  Cancel stop;
  stop.token().set_clock(clock);
  // other never commits during the write, so the write exhausts its wait and fails.
  EXPECT_EQ(store.write(Batch(1, 1).rows, stop).error(), not_written());
  // 2, 4, ... 64 ms, then 100 ms slices of the stop handle's wait, for 30 s.
  clock::Duration total{};
  for (const auto& slice : clock.slices()) total += slice;
  // The 2 to 64 ms steps sum to 126 ms. Slices then follow until at least 30 s have passed, ending
  // under 31 s.
  EXPECT_GE(total, std::chrono::seconds(30));
  EXPECT_LT(total, std::chrono::seconds(31));
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
}

// A writer killed in the middle of a transaction that had already spilled
// pages into the database file leaves a hot journal behind.
void leave_hot_journal(const std::filesystem::path& file) {
  // In a child process, so that _exit leaves the file as a killed writer would without ending the
  // test.
  const int code = test::run_in_child([&] {
    sqlite3* db = nullptr;
    CHILD_CHECK(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
    // A one-page cache and 2000 states of random hex force changed pages out to the database file
    // before the transaction ends. The answers are overwritten with "torn".
    CHILD_CHECK(sqlite3_exec(db,
                             "PRAGMA cache_size = 1; BEGIN IMMEDIATE; "
                             "UPDATE answers SET answer = 'torn'; "
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 2000) INSERT INTO states (sha256, state) "
                             "SELECT randomblob(32), hex(randomblob(400)) FROM n;",
                             nullptr, nullptr, nullptr) == SQLITE_OK);
    _exit(0);  // no commit, no rollback, no close
    return 0;
  });
  ASSERT_EQ(code, 0);
  // The journal left behind is what makes this hot.
  ASSERT_TRUE(std::filesystem::exists(file.string() + "-journal"));
}

TEST(Store, AHotJournalIsRolledBackByTheNextWriterAndStopsAReplay) {
  TempFolder temp;
  {
    Store store = open(temp.path(), Mode::RecordOnly);
    ASSERT_TRUE(store.write(Batch(0, 20).rows, Cancel()));
  }
  leave_hot_journal(temp / "velquorin.sqlite");

  // A replay cannot roll it back.
  auto replay = Store::open(temp.path(), Mode::ReplayOnly, false);
  // A replay may refuse at open or at its first lookup. Either way the error is ReplayUnfinished.
  if (replay) {
    EXPECT_EQ(replay->lookup(Batch(0, 1).keys(), Cancel()).error(),
              error::Error(error::ReplayUnfinished{}));
  } else {
    EXPECT_EQ(replay.error(), error::Error(error::ReplayUnfinished{}));
  }

  Store store = open(temp.path(), Mode::RecordAndReplay);
  // The writing store rolls the journal back first, so every answer is the earlier a0 to a19, not
  // "torn".
  auto found = store.lookup(Batch(0, 20).keys(), Cancel());
  ASSERT_TRUE(found);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ((*found)[i]->answer, std::string("a").append(std::to_string(i)));
  Raw raw(temp / "velquorin.sqlite");
  // The child's 2000 states are gone, leaving only the batch's one state.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM states"), 1);
  EXPECT_FALSE(std::filesystem::exists(temp / "velquorin.sqlite-journal"));
}

TEST(Store, AnUnknownVersionIsLeftAlone) {
  TempFolder temp;
  {
    Store store = open(temp.path(), Mode::RecordOnly);
    ASSERT_TRUE(store.write(Batch(0, 2).rows, Cancel()));
    Raw raw(temp / "velquorin.sqlite");
    // A version the store does not know.
    ASSERT_EQ(raw.exec("PRAGMA user_version = 2"), SQLITE_OK);
  }
  Store store = open(temp.path(), Mode::RecordAndReplay);
  // Both lookup and write refuse it, and neither changes the version or the rows.
  EXPECT_EQ(store.lookup(Batch(0, 1).keys(), Cancel()).error(), not_written());
  EXPECT_EQ(store.write(Batch(5, 1).rows, Cancel()).error(), not_written());
  Raw raw(temp / "velquorin.sqlite");
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM answers"), 2);
}

TEST(Store, FoldersThatAreNotTheUsersAloneAreRefused) {
  const error::Error refused = error::Folder{std::string(folder::kNotYoursAlone)};
  for (const Mode mode : {Mode::ReplayOnly, Mode::RecordOnly, Mode::RecordAndReplay}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempFolder temp;
    std::ofstream(temp / "velquorin.jsonl") << "";
    // 0777 is other-writable and refused in each mode listed.
    ASSERT_EQ(chmod(temp.path().c_str(), 0777), 0);
    EXPECT_EQ(Store::open(temp.path(), mode, false).error(), refused);
    // 0770 is group-writable but gives other users nothing, so it passes.
    ASSERT_EQ(chmod(temp.path().c_str(), 0770), 0);
    EXPECT_TRUE(Store::open(temp.path(), mode, false));
    // The engine's default cache keeps its stricter rule.
    EXPECT_EQ(Store::open(temp.path(), mode, true).error(),
              error::Error(error::CacheNotPrivate{}));
    ASSERT_EQ(chmod(temp.path().c_str(), 0700), 0);
    EXPECT_TRUE(Store::open(temp.path(), mode, true));
  }
  if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  TempFolder temp;
  const auto folder = temp / "theirs";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The folder goes to another user id, so ownership fails even with mode 0700.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Store::open(folder, Mode::RecordOnly, false).error(), refused);
  EXPECT_EQ(probe::Probe(folder, false).check().error(), refused);
}

TEST(Store, AUriLikeFolderNameIsAPlainFolder) {
  TempFolder temp;
  {
    // A name in SQLite's URI form must stay a folder name, holding the database as a regular file.
    const auto folder = temp / "file:x?mode=memory";
    Store store = open(folder, Mode::RecordOnly);
    ASSERT_TRUE(store.write(Batch(0, 1).rows, Cancel()));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "velquorin.sqlite"));
  }
  // Relative to the working folder too (changed in a child only).
  const int code = test::run_in_child([&] {
    CHILD_CHECK(chdir(temp.path().c_str()) == 0);
    auto store = Store::open("file:y?mode=memory", Mode::RecordOnly, false);
    CHILD_CHECK(store.has_value());
    CHILD_CHECK(store->write(Batch(0, 1).rows, Cancel()).has_value());
    // The relative name resolved against the child's working folder.
    CHILD_CHECK(std::filesystem::is_regular_file(temp / "file:y?mode=memory/velquorin.sqlite"));
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Store, OpenRefusesWhatTheFolderCannotBe) {
  TempFolder temp;
  std::ofstream(temp / "plain") << "x";
  for (const Mode mode : {Mode::ReplayOnly, Mode::RecordOnly}) {
    // A path naming a plain file is refused in both modes with RecordingNamesFile.
    EXPECT_EQ(Store::open(temp / "plain", mode, false).error(),
              error::Error(error::RecordingNamesFile{}));
  }
  std::ofstream(temp / "velquorin.sqlite") << "";
  std::ofstream(temp / "velquorin.jsonl") << "";
  // A replay folder holding both a database and a JSON-lines file is refused.
  EXPECT_EQ(Store::open(temp.path(), Mode::ReplayOnly, false).error(),
            error::Error(error::ReplayHoldsBoth{}));
  // A missing replay folder answers nothing and creates nothing.
  Store missing = open(temp / "missing", Mode::ReplayOnly);
  EXPECT_EQ(*missing.lookup(Batch(0, 2).keys(), Cancel()), std::vector<std::optional<Found>>(2));
  EXPECT_FALSE(std::filesystem::exists(temp / "missing"));
  EXPECT_FALSE(missing.probe());
}

// The JSON string literal of s, quotes included, as core::json writes it.
std::string json_string(std::string_view s) {
  std::string out;
  core::json::write_string(out, s);
  return out;
}

// A JSON-lines file holding the rows of `batch`, with keys that match them.
std::string lines_of(const Batch& batch, std::vector<QuestionKey>& keys) {
  const std::string& state = batch.state->text();
  // The first line is the state entry: its digest and its text.
  std::string text = R"({"sha256":)" + json_string(core::digest::bytes_sha256(state)) +
                     R"(,"state":)" + json_string(state) + "}\n";
  for (AnswerRow r : batch.rows) {
    // Each question embeds its row's answer, so the keys differ from Batch's own keys.
    const std::string question = R"({"q":")" + std::string(r.answer) + R"("})";
    r.question = question;
    // The key is computed from the URL, the model as a JSON string, the state text and the
    // question.
    const auto key = QuestionKey::of(r.url, json_string(r.model), state, r.question);
    keys.push_back(key);
    // Each entry has input_tokens 4 but no output_tokens, taken_at -5 and origin "recorded". The
    // import test below checks these come through.
    text += R"({"key":")" + key.hex() + R"(","url":)" + json_string(r.url) + R"(,"model":)" +
            json_string(r.model) + R"(,"state":")" + core::digest::bytes_sha256(state) +
            R"(","question":)" + json_string(r.question) + R"(,"answer":)" +
            json_string(r.answer) + R"(,"answered_by":"zil-1.13.0-b7","input_tokens":4,)" +
            R"("taken_at":-5,"origin":"recorded"})" + "\n";
  }
  return text;
}

TEST(Store, JsonLinesAreReplayedFromMemoryOrImportedOnce) {
  const Batch batch(0, 3);
  std::vector<QuestionKey> keys;
  const std::string text = lines_of(batch, keys);
  {
    TempFolder temp;
    std::ofstream(temp / "velquorin.jsonl") << text;
    Store store = open(temp.path(), Mode::ReplayOnly);
    auto found = store.lookup(keys, Cancel());
    ASSERT_TRUE(found);
    // Answered from the file in memory, with no database created.
    EXPECT_EQ((*found)[2], (Found{"a2", "zil-1.13.0-b7", std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(temp / "velquorin.sqlite"));
    // A map read once per engine is used as it is.
    auto shared = fixture::Replayed::of(temp.path());
    ASSERT_TRUE(shared && *shared);
    std::ofstream(temp / "velquorin.jsonl") << "broken\n";
    auto reused = Store::open(temp.path(), Mode::ReplayOnly, false, *shared);
    ASSERT_TRUE(reused);
    EXPECT_EQ((*reused->lookup(keys, Cancel()))[0]->answer, "a0");
  }
  {
    TempFolder temp;
    std::ofstream(temp / "velquorin.jsonl") << text;
    Store store = open(temp.path(), Mode::RecordAndReplay);
    auto found = store.lookup(keys, Cancel());
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)[1]->answer, "a1");
    Raw raw(temp / "velquorin.sqlite");
    // All three imported rows keep their tokens, time and origin as written.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answers WHERE origin = 'recorded' AND "
                          "input_tokens = 4 AND output_tokens IS NULL AND taken_at = -5"),
              3);
    // Once initialised, the file is not read again.
    std::ofstream(temp / "velquorin.jsonl") << "broken\n";
    Store again = open(temp.path(), Mode::RecordAndReplay);
    EXPECT_EQ((*again.lookup(keys, Cancel()))[0]->answer, "a0");
  }
  {
    // A refused file leaves the new database uninitialised, and the next
    // connect tries again.
    TempFolder temp;
    std::ofstream(temp / "velquorin.jsonl") << text << "\n";
    Store store = open(temp.path(), Mode::RecordOnly);
    // The import runs on the first write and fails before the new row goes in.
    EXPECT_EQ(store.write(Batch(9, 1).rows, Cancel()).error(),
              error::Error(error::MalformedEntryIn{"velquorin.jsonl",
                                                   "line 5 is not a question entry"}));
    std::ofstream(temp / "velquorin.jsonl") << text;
    ASSERT_TRUE(store.write(Batch(9, 1).rows, Cancel()));
    Raw raw(temp / "velquorin.sqlite");
    // The three imported rows plus the written one.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answers"), 4);
  }
}


TEST(Store, AFolderReachedThroughALinkIsUsedButTheDatabaseIsNeverALink) {
  TempFolder temp;
  ASSERT_EQ(mkdir((temp / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "real").c_str(), (temp / "link").c_str()), 0);
  {
    // The cache folder is created through the link, inside "real".
    Store store = open(temp / "link/cache", Mode::RecordAndReplay);
    ASSERT_TRUE(store.write(Batch(0, 2).rows, Cancel()));
    EXPECT_EQ((*store.lookup(Batch(0, 2).keys(), Cancel()))[1]->answer, "a1");
    // The database lands under the link's target.
    EXPECT_TRUE(std::filesystem::is_regular_file(temp / "real/cache/velquorin.sqlite"));
  }
  Store replay = open(temp / "link/cache", Mode::ReplayOnly);
  EXPECT_EQ((*replay.lookup(Batch(0, 2).keys(), Cancel()))[0]->answer, "a0");

  // A database that is itself a link is refused.
  ASSERT_EQ(mkdir((temp / "other").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "real/cache/velquorin.sqlite").c_str(),
                    (temp / "other/velquorin.sqlite").c_str()),
            0);
  // Opening in a writing mode succeeds; the refusal comes at the first lookup.
  Store linked = open(temp / "other", Mode::RecordAndReplay);
  EXPECT_EQ(linked.lookup(Batch(0, 1).keys(), Cancel()).error(), not_written());
  // A replay refuses the linked database already at open.
  EXPECT_EQ(Store::open(temp / "other", Mode::ReplayOnly, false).error(), not_written());
}

}  // namespace
}  // namespace velquorin::engine::store
