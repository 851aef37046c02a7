#include "engine/usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "config/config.h"
#include "engine/usage/storage.h"
#include "testing/child.h"
#include "testing/fake_environment.h"
#include "testing/sanitizers.h"
#include "testing/temp_folder.h"
#include "testing/watchdog.h"

namespace velquorin::engine::usage {
namespace {

namespace fs = std::filesystem;
using counts::Counts;
using test::run_in_child;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In a child: sends its standard error to the new file `log`, so that the
// test reads what the counters reported there.
bool stderr_to(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool moved = ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
  ::close(fd);
  return moved;
}

// The wall clock of the tests that turn the month.
std::atomic<std::int64_t> test_seconds{0};
std::int64_t scripted_seconds() noexcept { return test_seconds.load(); }

class ScriptedWallClock {
 public:
  explicit ScriptedWallClock(std::int64_t seconds) {
    test_seconds = seconds;
    previous_ = exchange_wall_clock(scripted_seconds);
  }
  ~ScriptedWallClock() { exchange_wall_clock(previous_); }
  void set(std::int64_t seconds) { test_seconds = seconds; }

 private:
  WallClock previous_;
};

constexpr std::int64_t kMarch2026 = 1772323200 + 86400 * 10;

class UsageCounters : public ::testing::Test {
 protected:
  UsageCounters()
      : environment_({{"HOME", home_.path().string()}}),
        folder_(*config::usage_path()),
        clock_(kMarch2026) {}

  // The month file of March 2026.
  fs::path march() const { return folder_ / "2026-03.json"; }
  std::optional<Counts> march_counts() const {
    if (!fs::exists(march())) return std::nullopt;
    return storage::parse_month_file(contents(march()));
  }
  void make_folder() {
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
  }
  std::expected<void, error::Error> attempt(Counters& c, bool retry) {
    return c.count_attempt(retry);
  }

  test::TempFolder home_;
  test::FakeEnvironment environment_;
  const fs::path folder_;
  ScriptedWallClock clock_;
};

TEST_F(UsageCounters, WithoutALedgerCountsInMemoryOnly) {
  auto counters = Counters::make(std::nullopt);
  ASSERT_TRUE(attempt(*counters, false).has_value());
  ASSERT_TRUE(attempt(*counters, true).has_value());
  counters->cache_answer();
  counters->live_reply(core::result::Usage{10, 3});
  counters->live_reply(std::nullopt);
  EXPECT_EQ(counters->totals(), (Counts{2, 1, 10, 3, 1}));
  // At once: well before the second a drop with a ledger may wait for it.
  const auto started = std::chrono::steady_clock::now();
  counters.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(UsageCounters, AttemptsAndRetriesReachTheMonthFile) {
  auto counters = Counters::make(folder_);
  ASSERT_TRUE(attempt(*counters, false).has_value());
  ASSERT_TRUE(attempt(*counters, true).has_value());
  ASSERT_TRUE(attempt(*counters, true).has_value());
  counters->live_reply(core::result::Usage{100, 20});
  counters->live_reply(std::nullopt);
  counters->cache_answer();
  EXPECT_EQ(counters->totals(), (Counts{3, 2, 100, 20, 1}));
  counters.reset();
  EXPECT_EQ(march_counts(), (Counts{3, 2, 100, 20, 1}));
}

TEST_F(UsageCounters, ANewMonthGetsItsOwnFile) {
  clock_.set(1769903999);  // 2026-01-31 23:59:59 UTC
  auto counters = Counters::make(folder_);
  // Hold the ledger lock so both amounts stay pending until the drop.
  ASSERT_TRUE(storage::update(folder_, "2026-01", Counts{}, *std::make_shared<Shared>()));
  ASSERT_TRUE(counters->check_startup().has_value());
  auto holder = core::os::open(folder_ / ".lock", O_RDWR);
  ASSERT_TRUE(holder.has_value());
  ASSERT_EQ(core::os::try_lock(holder->get(), core::os::LockKind::Exclusive), true);
  counters->add(Counts{0, 0, 1, 0, 0});
  ASSERT_TRUE(attempt(*counters, false).has_value());
  clock_.set(1769904000);  // 2026-02-01 00:00:00 UTC
  counters->add(Counts{0, 0, 2, 0, 0});
  ASSERT_TRUE(attempt(*counters, true).has_value());
  holder->reset();
  counters.reset();
  EXPECT_EQ(storage::parse_month_file(contents(folder_ / "2026-01.json")),
            (Counts{1, 0, 1, 0, 0}));
  EXPECT_EQ(storage::parse_month_file(contents(folder_ / "2026-02.json")),
            (Counts{1, 1, 2, 0, 0}));
}

TEST_F(UsageCounters, AnInvalidMonthFileRefusesEveryAttempt) {
  make_folder();
  {
    std::ofstream out(march());
    out << "{\"schema\":\"velquorin.usage/1\"}\n";
  }
  ::chmod(march().c_str(), 0600);
  auto counters = Counters::make(folder_);
  const error::Error want = error::Folder{
      "cannot read the usage totals: 2026-03.json has invalid contents. Move it out of the "
      "usage folder that velquorin status names, and counting starts again."};
  for (int i = 0; i < 2; ++i) {
    auto counted = counters->count_attempt(false);
    ASSERT_FALSE(counted.has_value());
    EXPECT_EQ(counted.error(), want);
    EXPECT_EQ(counters->check_startup(), std::unexpected(want));
  }
  // Once refused, always refused: moving the file aside does not help this
  // engine.
  fs::remove(march());
  EXPECT_FALSE(counters->count_attempt(false).has_value());
  EXPECT_EQ(counters->totals(), Counts{});
}

TEST_F(UsageCounters, MarkOverflowChangesNothing) {
  auto counters = Counters::make(std::nullopt);
  counters->add(Counts{kMax, 0, 0, 0, 0});
  EXPECT_EQ(attempt(*counters, false),
            std::unexpected(error::Error(error::Defect{"request attempt count overflow"})));
  EXPECT_EQ(counters->totals(), (Counts{kMax, 0, 0, 0, 0}));
  // The lock was given back.
  counters->cache_answer();
  EXPECT_EQ(counters->totals(), (Counts{kMax, 0, 0, 0, 1}));
  // An overflowing delta leaves every total as it was.
  counters->add(Counts{1, 0, 5, 0, 0});
  EXPECT_EQ(counters->totals(), (Counts{kMax, 0, 0, 0, 1}));
}

// An overflow of a pending amount gives the ledger up: what was pending is
// dropped and nothing more is queued, while the engine totals go on.
TEST_F(UsageCounters, OverflowGivesTheLedgerUp) {
  ASSERT_TRUE(storage::update(folder_, "2026-03", Counts{}, *std::make_shared<Shared>()));
  auto counters = Counters::make(folder_);
  ASSERT_TRUE(counters->check_startup().has_value());
  auto holder = core::os::open(folder_ / ".lock", O_RDWR);
  ASSERT_TRUE(holder.has_value());
  ASSERT_EQ(core::os::try_lock(holder->get(), core::os::LockKind::Exclusive), true);
  // All three stay pending behind the held lock; the third overflows the
  // pending entry (and the totals).
  counters->add(Counts{0, 0, kMax, 0, 0});
  counters->add(Counts{0, 0, 0, 7, 0});
  counters->add(Counts{0, 0, 1, 0, 0});
  holder->reset();
  ASSERT_TRUE(attempt(*counters, false).has_value());
  counters->cache_answer();
  EXPECT_EQ(counters->totals(), (Counts{1, 0, kMax, 7, 1}));
  counters.reset();
  // The writer may have taken the first amount, alone or merged with the
  // second, before the third came; it waited for the lock with what it took
  // and writes that whole. Nothing after the overflow is written.
  const std::optional<Counts> written = march_counts();
  EXPECT_TRUE(written == Counts{} || written == (Counts{0, 0, kMax, 0, 0}) ||
              written == (Counts{0, 0, kMax, 7, 0}))
      << (written ? "output tokens written: " + std::to_string(written->output_tokens)
                  : std::string("nothing readable"));
}

// A ledger that gives up says so on standard error, once per process and
// whichever way it gave up; the callers' counting goes on without an error.
TEST_F(UsageCounters, GivingUpWritesOneLineToStandardError) {
  struct Case {
    std::string_view name;
    // Makes `counters` give the ledger up; false when the set-up failed.
    std::function<bool(const fs::path& folder, Counters& counters)> give_up;
    std::string_view why;
  };
  const Case cases[] = {
      {"a count overflows",
       [](const fs::path&, Counters& counters) {
         counters.add(Counts{0, 0, kMax, 0, 0});
         counters.add(Counts{0, 0, 1, 0, 0});
         return true;
       },
       "a count would pass 2^64 - 1"},
      {"a month file turns invalid",
       [](const fs::path& folder, Counters& counters) {
         std::ofstream(folder / "2026-03.json", std::ios::trunc)
             << storage::month_file_text(Counts{});
         if (!counters.check_startup()) return false;
         std::ofstream(folder / "2026-03.json", std::ios::trunc) << "{";
         counters.add(Counts{0, 0, 1, 0, 0});
         return true;
       },
       "2026-03.json: invalid contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = home_.path() / "stderr.txt";
    fs::remove(log);
    ASSERT_TRUE(storage::update(folder_, "2026-03", Counts{}, *std::make_shared<Shared>()));
    const int code = run_in_child([&]() -> int {
      CHILD_CHECK(stderr_to(log));
      // Two counters give up in turn: still one line for the process.
      for (int round = 0; round < 2; ++round) {
        auto counters = Counters::make(folder_);
        CHILD_CHECK(c.give_up(folder_, *counters));
        // Dropping joins the writer, so a failed write has been reported.
        counters.reset();
      }
      return 0;
    });
    EXPECT_EQ(code, 0);
    // Appended: GCC 12 at -O3 reports a false -Wrestrict overlap otherwise.
    std::string line = "velquorin: the usage ledger stopped counting: ";
    line.append(c.why).append("\n");
    EXPECT_EQ(contents(log), line);
  }
}

TEST_F(UsageCounters, RecordsWhoAnswered) {
  auto counters = Counters::make(std::nullopt);
  counters->answered_by("zil-1.13.0");
  counters->answered_by("zil-1.13.0");
  EXPECT_FALSE(counters->answering().other_models);
  counters->answered_by(core::text::ModelName::make("zil-1.14.0").value());
  counters->live_reply(std::nullopt);
  counters->live_reply(core::result::Usage{0, 0});
  const Answering a = counters->answering();
  EXPECT_EQ(a.first_model, "zil-1.13.0");
  EXPECT_TRUE(a.other_models);
  EXPECT_EQ(a.replies_with_usage, 1u);
  EXPECT_EQ(a.replies_without_usage, 1u);
}

// Another process holding the exclusive lock at the first attempt: the
// start-up read gives up after about 1 s and counts that as success.
TEST_F(UsageCounters, ABusyLockAtTheFirstAttemptLetsRequestsGo) {
  ASSERT_TRUE(storage::update(folder_, "2026-03", Counts{}, *std::make_shared<Shared>()));
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((folder_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char byte = held ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(held ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  auto counters = Counters::make(folder_);
  const auto started = std::chrono::steady_clock::now();
  auto counted = counters->count_attempt(false);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(counted.has_value());
  EXPECT_GE(took, std::chrono::milliseconds(950));
  (void)!::write(release[1], &byte, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  counters.reset();
  EXPECT_EQ(march_counts(), (Counts{1, 0, 0, 0, 0}));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// How long the drop may take when the ledger lock stays busy: its second of
// waiting, and half a second more for a slow, busy machine to see the
// deadline and join the writer.
constexpr std::chrono::milliseconds kDropBound{1500};

// Another holder keeps the ledger lock when the counters are dropped: the
// drop returns once its second has passed, and the pending amounts are lost.
// In a child: the wait given up at the deadline stays blocked until the lock
// is free, and no thread of it may outlive the test here.
TEST_F(UsageCounters, DropReturnsWithinItsDeadline) {
  ASSERT_TRUE(storage::update(folder_, "2026-03", Counts{}, *std::make_shared<Shared>()));
  const int code = test::run_in_child([&]() -> int {
    auto holder = core::os::open(folder_ / ".lock", O_RDWR);
    CHILD_CHECK(holder.has_value());
    auto counters = Counters::make(folder_);
    CHILD_CHECK(attempt(*counters, false).has_value());
    // The writer may be holding the lock to write the attempt: take it once
    // that write is done.
    CHILD_CHECK(test::await_true([&] {
      return core::os::try_lock(holder->get(), core::os::LockKind::Exclusive) == true;
    }));
    counters->add(Counts{0, 0, 5, 0, 0});
    const auto started = std::chrono::steady_clock::now();
    counters.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    CHILD_CHECK(took >= std::chrono::seconds(1));
    CHILD_CHECK(took < kDropBound);
    return 0;
  });
  EXPECT_EQ(code, 0);
  // Whatever the writer had before the lock was taken may be written; the
  // amount queued behind the held lock is not.
  const std::optional<Counts> written = march_counts();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->input_tokens, 0u);
}

// How long a test of several processes waits for what the processes are
// sure to do unless the code is broken: a limit for hangs, not a speed.
constexpr std::chrono::seconds kLiveness{60};

// Two processes, each with its own counters, add into one ledger at once:
// no amount is lost. They are dropped only once the ledger shows both
// processes' amounts, so that the drop's deadline, and with it the speed of
// the disk, plays no part.
TEST_F(UsageCounters, TwoProcessesLeaveTheExactSum) {
  constexpr int kRounds = 10000;
  const Counts want{2 * kRounds, kRounds, 6 * kRounds, 2 * kRounds, 0};
  test::ProcessEvent drop;
  const auto body = [&]() -> int {
    auto counters = Counters::make(folder_);
    for (int i = 0; i < kRounds; ++i) {
      CHILD_CHECK(counters->count_attempt(i % 2 == 0));
      counters->live_reply(core::result::Usage{3, 1});
    }
    CHILD_CHECK(drop.await(kLiveness));
    counters.reset();
    return 0;
  };
  test::Forked first(body), second(body);
  EXPECT_TRUE(test::await_true([&] { return march_counts() == want; }, kLiveness,
                               std::chrono::milliseconds(10)));
  drop.raise(2);
  EXPECT_EQ(first.wait(kLiveness), 0);
  EXPECT_EQ(second.wait(kLiveness), 0);
  EXPECT_EQ(march_counts(), want);
}

// One process writes the ledger without end (its counters always have
// amounts pending); another process's counters are dropped meanwhile. The
// dropped counters get their turn at the lock within the drop's second: their
// last amounts land, and none of the steady writer's are lost.
TEST_F(UsageCounters, ADropGetsItsTurnBesideASteadyWriter) {
  ASSERT_TRUE(storage::update(folder_, "2026-03", Counts{}, *std::make_shared<Shared>()));
  test::ProcessEvent stop;
  int added_pipe[2];
  ASSERT_EQ(::pipe(added_pipe), 0);
  test::Forked steady([&]() -> int {
    auto counters = Counters::make(folder_);
    std::uint64_t added = 0;
    while (!stop.raised()) {
      counters->add(Counts{0, 0, 1, 0, 0});
      ++added;
    }
    counters.reset();
    CHILD_CHECK(::write(added_pipe[1], &added, sizeof added) == sizeof added);
    return 0;
  });
  ::close(added_pipe[1]);
  // The steady writer is writing once its amounts show.
  ASSERT_TRUE(test::await_true(
      [&] {
        const std::optional<Counts> c = march_counts();
        return c && c->input_tokens > 0;
      },
      kLiveness, std::chrono::milliseconds(10)));
  const fs::path log = home_.path() / "stderr.txt";
  const int dropped = test::run_in_child(
      [&]() -> int {
        CHILD_CHECK(stderr_to(log));
        auto counters = Counters::make(folder_);
        CHILD_CHECK(counters->count_attempt(false));
        counters->add(Counts{0, 0, 0, 7, 3});
        counters.reset();
        return 0;
      },
      kLiveness);
  EXPECT_EQ(dropped, 0);
  // Empty unless the dropped counters gave up ("usage lock busy").
  EXPECT_EQ(contents(log), "");
  // The steady writer never stopped while the drop went on.
  stop.raise();
  EXPECT_EQ(steady.wait(kLiveness), 0);
  std::uint64_t added = 0;
  ASSERT_EQ(::read(added_pipe[0], &added, sizeof added), static_cast<ssize_t>(sizeof added));
  ::close(added_pipe[0]);
  EXPECT_EQ(march_counts(), (Counts{1, 0, added, 7, 3}));
}

// What the tests of a slow update do while their update holds the lock.
test::ProcessEvent* slow_update_holding = nullptr;
test::ProcessEvent* slow_update_finish = nullptr;
void hold_until_finished() noexcept {
  slow_update_holding->raise();
  (void)slow_update_finish->await(kLiveness);
}

// One update of another process holds the lock past the drop's deadline, as
// on a disk that takes more than a second to sync: the drop gives up once
// its second has passed and says so, its amounts are lost, and the slow
// update completes.
TEST_F(UsageCounters, ASlowUpdateElsewhereOutlastsTheDrop) {
  ASSERT_TRUE(storage::update(folder_, "2026-03", Counts{}, *std::make_shared<Shared>()));
  test::ProcessEvent holding, finish;
  test::Forked slow([&]() -> int {
    slow_update_holding = &holding;
    slow_update_finish = &finish;
    storage::exchange_hold_hook(hold_until_finished);
    CHILD_CHECK(storage::update(folder_, "2026-03", Counts{0, 0, 5, 0, 0},
                                *std::make_shared<Shared>()));
    return 0;
  });
  ASSERT_TRUE(holding.await(kLiveness));
  const fs::path log = home_.path() / "stderr.txt";
  const int dropped = test::run_in_child(
      [&]() -> int {
        CHILD_CHECK(stderr_to(log));
        auto counters = Counters::make(folder_);
        counters->add(Counts{0, 0, 0, 7, 0});
        const auto started = std::chrono::steady_clock::now();
        counters.reset();
        const auto took = std::chrono::steady_clock::now() - started;
        CHILD_CHECK(took >= std::chrono::seconds(1));
        CHILD_CHECK(took < kDropBound);
        return 0;
      },
      kLiveness);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(contents(log), "velquorin: the usage ledger stopped counting: usage lock busy\n");
  finish.raise();
  EXPECT_EQ(slow.wait(kLiveness), 0);
  EXPECT_EQ(march_counts(), (Counts{0, 0, 5, 0, 0}));
}

// Amounts still pending when a process ends by exit() are written before it
// ends.
TEST_F(UsageCounters, ExitWritesWhatIsPending) {
  const int code = run_in_child([&]() -> int {
    auto counters = Counters::make(folder_);
    for (int i = 0; i < 100; ++i) counters->add(Counts{0, 0, 1, 0, 0});
    if (!counters->count_attempt(false)) return 1;
    std::exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(march_counts(), (Counts{1, 0, 100, 0, 0}));
}

// A forked child that drops its copy of the parent's counters and calls
// exit() never writes the amounts its parent had pending at the fork; the
// parent writes them once.
TEST_F(UsageCounters, AForkedChildNeverWritesItsParentsAmounts) {
  if (test::kSanitized) GTEST_SKIP() << "forks while the writer thread runs";
  ASSERT_TRUE(storage::update(folder_, "2026-03", Counts{}, *std::make_shared<Shared>()));
  auto holder = core::os::open(folder_ / ".lock", O_RDWR);
  ASSERT_TRUE(holder.has_value());
  ASSERT_EQ(core::os::try_lock(holder->get(), core::os::LockKind::Exclusive), true);
  auto counters = Counters::make(folder_);
  counters->add(Counts{0, 0, 42, 0, 0});
  const int code = run_in_child([&]() -> int {
    // Free the lock (it belongs to the file description both share), so
    // that a wrong flush here could write.
    ::flock(holder->get(), LOCK_UN);
    // Dropping the parent's counters here neither joins the parent's writer
    // (it does not exist here) nor writes.
    counters.reset();
    std::exit(0);
  });
  EXPECT_EQ(code, 0);
  holder->reset();
  counters.reset();
  EXPECT_EQ(march_counts(), (Counts{0, 0, 42, 0, 0}));
}

}  // namespace
}  // namespace velquorin::engine::usage
