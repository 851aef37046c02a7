/*
 * Tests the usage ledger end to end inside a temporary home. The Ledger fixture points HOME at a
 * fresh folder, so config::usage_path names a folder inside it, and it passes its own Shared state
 * to every update. Most tests call read and update the way a caller would, then inspect the
 * resulting files directly with plain streams, lstat and flock. Other tests call the pure pieces
 * alone, such as the month file text and parser, month name recognition and the month of a second.
 * The covered cases include refusals with their exact user sentences, overflow, the reused
 * temporary file, and the timing of both lock waits.
 */
#include "engine/usage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/os.h"
#include "engine/usage/lock.h"
#include "testing/fake_environment.h"
#include "testing/temp_folder.h"

namespace velquorin::engine::usage::storage {
namespace {

namespace fs = std::filesystem;
using counts::Counts;

// The largest count, 2^64 - 1.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The whole file as bytes. A missing or unreadable file gives an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is truncated and written, and the stream closed, before chmod. The final mode is
// therefore exactly `mode`, whatever the umask.
void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// lstat reports a link's own mode rather than its target's. 07777 on failure can never equal 0600
// or 0700, so an expectation on a missing path fails.
mode_t bits(const fs::path& path) {
  struct stat s;
  if (::lstat(path.c_str(), &s) != 0) return 07777;
  return s.st_mode & 0777;
}

// A temporary HOME whose usage folder is the one the configuration names.
class Ledger : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ exists before environment_ sets HOME, and
  // folder_ is read from the configuration only after that.
  Ledger() : environment_({{"HOME", home_.path().string()}}), folder_(*config::usage_path()) {}

  void make_folder() {
    // create_directories applies the umask, so the chmod that follows forces the exact 0700 that
    // check_folder_status demands.
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
  }
  std::expected<void, UpdateError> add(std::string_view month, const Counts& delta) {
    return update(folder_, month, delta, state_);
  }

  test::TempFolder home_;
  test::FakeEnvironment environment_;
  const fs::path folder_;
  // The counters' shared state given to every update. Its deadline and wake are driven directly by
  // the lock wait test.
  Shared state_;
};

// A child forked while the ledger lock is held shares the lock's open file
// description and keeps the descriptor for its whole life; the holder's
// release must still free the ledger for every other writer.
TEST_F(Ledger, ALockHeldWhenAChildIsForkedIsFreedByItsHolder) {
  make_folder();
  const fs::path lock_path = folder_ / ".lock";
  // An empty lock file, so both lock kinds can be taken directly without going through update.
  write_file(lock_path, "");
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t child = -1;
    {
      // O_CLOEXEC only affects exec, so the forked child still inherits this descriptor and its
      // open file description.
      core::os::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd);
      // taken is declared after fd, so it is destroyed first and the lock is released before the
      // descriptor closes at the end of the scope.
      auto taken = [&] {
        if (exclusive) return lock::acquire(fd.get(), state_);
        return lock::shared(fd.get());
      }();
      ASSERT_TRUE(taken.has_value());
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Lives on, holding the inherited descriptor, until told to end.
        char c;
        ::close(to_child[1]);
        // Blocks until the parent closes the writing end and read returns 0. EINTR restarts the
        // wait.
        while (::read(to_child[0], &c, 1) < 0 && errno == EINTR) {
        }
        // _exit ends the child without running the test framework's teardown a second time.
        _exit(0);
      }
    }
    ::close(to_child[0]);
    core::os::UniqueFd other(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other);
    // A new open of the file has its own description, so this non-blocking exclusive flock
    // succeeds only if nothing, including the child's inherited descriptor, still holds the lock.
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the child kept the ledger locked";
    ::close(to_child[1]);
    int status = 0;
    // Closing the writing end lets the child return from read. waitpid then reaps it before the
    // next lock kind is tried.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
}

TEST_F(Ledger, FolderIsUnderHome) {
  EXPECT_EQ(folder_, home_.path() / "Library/Application Support/velquorin/usage");
}

// Even the first folder under the temporary home must not appear after a read.
TEST_F(Ledger, MissingFolderReadsAsZerosAndCreatesNothing) {
  EXPECT_EQ(read(folder_, "2026-03"), (Totals{}));
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(Ledger, UpdateCreatesThenAddsAndReadsBack) {
  // The first update creates the folder and ".lock", and writes the month file in its exact
  // compact form.
  ASSERT_TRUE(add("2026-03", Counts{3, 2, 100, 7, 1}).has_value());
  const fs::path march = folder_ / "2026-03.json";
  EXPECT_EQ(contents(march),
            "{\"schema\":\"velquorin.usage/1\",\"requests_sent\":3,\"retries\":2,"
            "\"input_tokens\":100,\"output_tokens\":7,\"cache_answers\":1}\n");
  ASSERT_TRUE(add("2026-03", Counts{1, 0, 1, 1, 0}).has_value());
  ASSERT_TRUE(add("2026-04", Counts{0, 0, 0, 0, 5}).has_value());
  // Month counts: 3+1, 2+0, 100+1, 7+1, 1+0 give {4, 2, 101, 8, 1}. The other month adds 5 cache
  // answers, so the total has 6.
  EXPECT_EQ(read(folder_, "2026-03"),
            (Totals{Counts{4, 2, 101, 8, 1}, Counts{4, 2, 101, 8, 6}}));
  EXPECT_EQ(read(folder_, "2026-04"), (Totals{Counts{0, 0, 0, 0, 5}, Counts{4, 2, 101, 8, 6}}));
  // A month with no file reads as zeros while the total still sums every file.
  EXPECT_EQ(read(folder_, "2026-05"), (Totals{Counts{}, Counts{4, 2, 101, 8, 6}}));
  // Private modes on everything created, parents included.
  EXPECT_EQ(bits(folder_), 0700u);
  // The folder's parent was created by update too, and it is private as well.
  EXPECT_EQ(bits(folder_.parent_path()), 0700u);
  EXPECT_EQ(bits(march), 0600u);
  EXPECT_EQ(bits(folder_ / ".lock"), 0600u);
  EXPECT_FALSE(fs::exists(folder_ / ".update.tmp")) << "renamed into place";
}

TEST(MonthFile, WritesTheCompactLine) {
  // kMax prints as its full 20 digits, and the text parses back to the same counts.
  EXPECT_EQ(month_file_text(Counts{kMax, 0, 1, 2, 3}),
            "{\"schema\":\"velquorin.usage/1\",\"requests_sent\":18446744073709551615,"
            "\"retries\":0,\"input_tokens\":1,\"output_tokens\":2,\"cache_answers\":3}\n");
  EXPECT_EQ(parse_month_file(month_file_text(Counts{kMax, 1, 2, 3, 4})),
            (Counts{kMax, 1, 2, 3, 4}));
}

TEST(MonthFile, AcceptsOtherOrdersAndTheArray) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  const Case cases[] = {
      {"reversed",
       "{\"cache_answers\":5,\"output_tokens\":4,\"input_tokens\":3,\"retries\":2,"
       "\"requests_sent\":1,\"schema\":\"velquorin.usage/1\"}"},
      {"white space",
       " \n{ \"schema\" : \"velquorin.usage/1\", \"requests_sent\": 1, \"retries\": 2,\n"
       "\"input_tokens\": 3, \"output_tokens\": 4, \"cache_answers\": 5 }\r\n\t"},
      {"array", "[\"velquorin.usage/1\",1,2,3,4,5]\n"},
      {"escaped schema",
       "{\"schema\":\"velquorin.usage\\u002f1\",\"requests_sent\":1,\"retries\":2,"
       "\"input_tokens\":3,\"output_tokens\":4,\"cache_answers\":5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Member order, white space around the value, the array form and an escaped schema all parse
    // to the same counts.
    EXPECT_EQ(parse_month_file(c.text), (Counts{1, 2, 3, 4, 5}));
  }
}

TEST(MonthFile, RefusesEverythingElse) {
  const std::string_view tail =
      ",\"retries\":2,\"input_tokens\":3,\"output_tokens\":4,\"cache_answers\":5}";
  auto with = [&](std::string_view head) {
    return std::string(head) + std::string(tail);
  };
  // A valid start. Cases append to it or replace one member to show that a single change is enough
  // to refuse.
  const std::string good_head = "{\"schema\":\"velquorin.usage/1\",\"requests_sent\":1";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"another member", good_head + ",\"extra\":0" + std::string(tail)},
      {"missing member",
       "{\"schema\":\"velquorin.usage/1\",\"retries\":2,\"input_tokens\":3,"
       "\"output_tokens\":4,\"cache_answers\":5}"},
      {"repeated member",
       "{\"schema\":\"velquorin.usage/1\",\"retries\":1,\"retries\":2,\"input_tokens\":3,"
       "\"output_tokens\":4,\"cache_answers\":5}"},
      {"another schema", with("{\"schema\":\"velquorin.usage/2\",\"requests_sent\":1")},
      {"schema not a string", with("{\"schema\":1,\"requests_sent\":1")},
      {"negative", with("{\"schema\":\"velquorin.usage/1\",\"requests_sent\":-1")},
      {"minus zero", with("{\"schema\":\"velquorin.usage/1\",\"requests_sent\":-0")},
      {"fractional", with("{\"schema\":\"velquorin.usage/1\",\"requests_sent\":1.5")},
      {"integral float", with("{\"schema\":\"velquorin.usage/1\",\"requests_sent\":1.0")},
      {"exponent", with("{\"schema\":\"velquorin.usage/1\",\"requests_sent\":1e2")},
      {"too large",
       with("{\"schema\":\"velquorin.usage/1\",\"requests_sent\":18446744073709551616")},
      {"string count", with("{\"schema\":\"velquorin.usage/1\",\"requests_sent\":\"1\"")},
      {"trailing text", with(good_head) + "x"},
      {"two values", with(good_head) + "{}"},
      {"empty", ""},
      {"null", "null"},
      {"short array", "[\"velquorin.usage/1\",1,2,3,4]"},
      {"long array", "[\"velquorin.usage/1\",1,2,3,4,5,6]"},
      {"array without schema", "[1,2,3,4,5,6]"},
      {"array of a float", "[\"velquorin.usage/1\",1,2,3,4,5.5]"},
      {"not UTF-8", with("{\"schema\":\"velquorin.usage/1\xff\",\"requests_sent\":1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case fails through a different check: size, unknown or repeated name, schema, number
    // kind, trailing text, array length, or UTF-8.
    EXPECT_EQ(parse_month_file(c.text), std::nullopt);
  }
}

constexpr std::string_view kFileInvalid =
    " has invalid contents. Move it out of the usage folder that velquorin status names, and "
    "counting starts again.";
constexpr std::string_view kFileUnsafe =
    " has unsafe or unreadable state. Make it private to your user (folder 0700, files 0600), "
    "or move it out of the usage folder that velquorin status names.";
constexpr std::string_view kFolderInvalid =
    "cannot read the usage totals: the usage folder that velquorin status names has invalid "
    "contents. Move it aside, and counting starts again.";
constexpr std::string_view kFolderUnsafe =
    "cannot read the usage totals: the usage folder that velquorin status names has unsafe or "
    "unreadable state. Make it private to your user (folder 0700, files 0600), or move it "
    "aside.";

// The full sentence for a file entry, as ReadFailure::sentence builds it.
std::string file_sentence(std::string_view name, std::string_view tail) {
  return "cannot read the usage totals: " + std::string(name) + std::string(tail);
}

// Each way a ledger is refused, with its failure and its sentence. Nothing
// in the folder is changed by the refused read.
TEST_F(Ledger, RefusesUnsafeOrInvalidState) {
  const std::string good = month_file_text(Counts{1, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string failure;
    std::string sentence;
  };
  // A valid ledger outside the usage folder. Links into it lead to readable, well-formed content,
  // so a refusal comes from the link itself.
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  write_file(elsewhere / "2026-03.json", good);
  const Case cases[] = {
      {"folder 0755", [](const fs::path& f) { ::chmod(f.c_str(), 0755); },
       "usage directory: unsafe or unreadable state", std::string(kFolderUnsafe)},
      {"folder 0500", [](const fs::path& f) { ::chmod(f.c_str(), 0500); },
       "usage directory: unsafe or unreadable state", std::string(kFolderUnsafe)},
      {"folder is a link",
       [&](const fs::path& f) {
         // A link in place of the folder is not a directory to check_folder_status, so it reports
         // invalid contents.
         fs::remove_all(f);
         fs::create_directory_symlink(elsewhere, f);
       },
       "usage directory: invalid contents", std::string(kFolderInvalid)},
      {"folder is a file",
       [](const fs::path& f) {
         fs::remove_all(f);
         // A plain file with the folder's mode is still refused, because it is not a directory.
         write_file(f, "", 0700);
       },
       "usage directory: invalid contents", std::string(kFolderInvalid)},
      {"month file with another member",
       [](const fs::path& f) {
         write_file(f / "2026-03.json",
                    "{\"schema\":\"velquorin.usage/1\",\"requests_sent\":1,\"retries\":0,"
                    "\"input_tokens\":0,\"output_tokens\":0,\"cache_answers\":0,\"x\":1}\n");
       },
       "2026-03.json: invalid contents", file_sentence("2026-03.json", kFileInvalid)},
      {"month file 0644",
       [&](const fs::path& f) { write_file(f / "2026-01.json", good, 0644); },
       "2026-01.json: unsafe or unreadable state", file_sentence("2026-01.json", kFileUnsafe)},
      {"month file 0000",
       [&](const fs::path& f) { write_file(f / "2026-01.json", good, 0000); },
       "2026-01.json: unsafe or unreadable state", file_sentence("2026-01.json", kFileUnsafe)},
      {"month file is a link",
       [&](const fs::path& f) { fs::create_symlink(elsewhere / "2026-03.json", f / "2026-02.json"); },
       "2026-02.json: invalid contents", file_sentence("2026-02.json", kFileInvalid)},
      {"month file is a fifo",
       [](const fs::path& f) { ::mkfifo((f / "2026-02.json").c_str(), 0600); },
       "2026-02.json: invalid contents", file_sentence("2026-02.json", kFileInvalid)},
      {"month file is a folder",
       [](const fs::path& f) { ::mkdir((f / "2026-02.json").c_str(), 0700); },
       "2026-02.json: invalid contents", file_sentence("2026-02.json", kFileInvalid)},
      {"lock is a link",
       [&](const fs::path& f) { fs::create_symlink(elsewhere / "2026-03.json", f / ".lock"); },
       ".lock: invalid contents", file_sentence(".lock", kFileInvalid)},
      {"lock 0644", [](const fs::path& f) { write_file(f / ".lock", "", 0644); },
       ".lock: unsafe or unreadable state", file_sentence(".lock", kFileUnsafe)},
      {"lock is a fifo", [](const fs::path& f) { ::mkfifo((f / ".lock").c_str(), 0600); },
       ".lock: invalid contents", file_sentence(".lock", kFileInvalid)},
      {"sum overflows",
       [](const fs::path& f) {
         // The first file holds kMax input tokens and the next adds 1. The sum fails at the second
         // file, and Overflow reports as invalid contents.
         write_file(f / "2025-12.json", month_file_text(Counts{0, 0, kMax, 0, 0}));
         write_file(f / "2026-01.json", month_file_text(Counts{0, 0, 1, 0, 0}));
       },
       "2026-01.json: invalid contents", file_sentence("2026-01.json", kFileInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh folder with one good month file. The chmod after the update
    // restores 0700, so remove_all can clear the folder left at 0500.
    fs::remove_all(folder_);
    make_folder();
    write_file(folder_ / "2026-03.json", good);
    c.plant(folder_);
    // Refused without waiting: a planted FIFO is never opened for reading,
    // and a refused lock file is never waited for (that wait is a second).
    const auto started = std::chrono::steady_clock::now();
    auto got = read(folder_, "2026-03");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.failure) << got.error().debug();
    EXPECT_EQ(got.error().sentence(), c.sentence);
    // The writer refuses the same ledger and leaves it as it was.
    const std::string before = fs::is_regular_file(folder_ / "2026-03.json")
                                   ? contents(folder_ / "2026-03.json")
                                   : std::string();
    // The update must refuse the same planted state, and the good month file, when it is still
    // reachable, must keep its bytes.
    EXPECT_FALSE(add("2026-03", Counts{1, 0, 0, 0, 0}).has_value());
    if (!before.empty()) {
      EXPECT_EQ(contents(folder_ / "2026-03.json"), before);
    }
    ::chmod(folder_.c_str(), 0700);
  }
}

// Files and the folder must belong to the effective user; another owner
// with the right mode is refused as unsafe state.
TEST_F(Ledger, RefusesAnotherOwner) {
  // Handing entries to another owner needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string good = month_file_text(Counts{1, 0, 0, 0, 0});
  struct Case {
    const char* name;
    const char* entry;
    std::string sentence;
  };
  const Case cases[] = {
      {"folder", "", std::string(kFolderUnsafe)},
      {"month file", "2026-03.json", file_sentence("2026-03.json", kFileUnsafe)},
      {"lock", ".lock", file_sentence(".lock", kFileUnsafe)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    make_folder();
    write_file(folder_ / "2026-03.json", good);
    write_file(folder_ / ".lock", "");
    // An empty entry makes the target the folder itself.
    const fs::path target = folder_ / c.entry;
    // Gives the entry to another user and group, keeping its mode, so only the owner check can
    // refuse it.
    ASSERT_EQ(::lchown(target.c_str(), 65534, 65534), 0);
    auto got = read(folder_, "2026-03");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().sentence(), c.sentence);
    EXPECT_FALSE(add("2026-03", Counts{1, 0, 0, 0, 0}).has_value());
    EXPECT_EQ(contents(folder_ / "2026-03.json"), good);
  }
}

TEST_F(Ledger, IgnoresNamesThatAreNotMonths) {
  make_folder();
  const std::string one = month_file_text(Counts{1, 0, 0, 0, 0});
  // Each rejected name holds text that is not JSON, so opening and parsing any of them would fail
  // the read.
  for (const char* name : {"2026-13.json", "0000-01.json", "2026-3.json", "2026-03.jsn",
                           "2026-03.json.bak", "notes.txt", ".update.tmp"}) {
    write_file(folder_ / name, "not json");
  }
  // A recognised spelling of another month adds to the total but not to the requested month: month
  // {1}, total {2}.
  write_file(folder_ / "+026-+3.json", one);
  write_file(folder_ / "2026-03.json", one);
  EXPECT_EQ(read(folder_, "2026-03"), (Totals{Counts{1, 0, 0, 0, 0}, Counts{2, 0, 0, 0, 0}}));
}

TEST(Months, RecognizesMonthFileNames) {
  struct Case {
    std::string_view name;
    bool month;
  };
  const Case cases[] = {
      {"2026-03.json", true},  {"0001-01.json", true},  {"9999-12.json", true},
      {"+999-+1.json", true},  {"+026-03.json", true},  {"0000-01.json", false},
      {"2026-00.json", false}, {"2026-13.json", false}, {"2026-3.json", false},
      {"02026-03.json", false}, {"2026_03.json", false}, {"2026-03.JSON", false},
      {"2026-03.jsonx", false}, {"++26-03.json", false}, {"2+26-03.json", false},
      {"-026-03.json", false}, {" 026-03.json", false}, {"2026-+.json", false},
      {"2026-03\xff.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table shows what recognition requires: a nonzero year of four digits, a month from 1 to
    // 12 with an optional leading plus on each part, and ".json" in lower case.
    EXPECT_EQ(recognized_month(c.name), c.month);
  }
}

TEST(Months, MonthOfTheWallClock) {
  struct Case {
    std::int64_t seconds;
    std::string_view month;
  };
  const Case cases[] = {
      {0, "1970-01"},
      {-1, "1970-01"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01"},
      {951782400, "2000-02"},   // 2000-02-29 (a leap day of a century)
      {1772323200, "2026-03"},  // 2026-03-01 00:00:00
      {1772323199, "2026-02"},  // one second before
      {1769903999, "2026-01"},  // 2026-01-31 23:59:59
      {1769904000, "2026-02"},  // 2026-02-01 00:00:00
      {253402300799, "9999-12"},
      {253402300800, "10000-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Seconds before the epoch, including the lowest int64, all give the first month of the epoch,
    // and a year past four digits prints in full.
    EXPECT_EQ(Month::of_seconds(c.seconds).text(), c.month);
  }
  // The far end still makes a text.
  EXPECT_FALSE(Month::of_seconds(std::numeric_limits<std::int64_t>::max()).text().empty());
}

TEST_F(Ledger, OverflowWritesNothing) {
  ASSERT_TRUE(add("2026-03", Counts{kMax - 1, 0, 0, 0, 0}).has_value());
  const std::string before = contents(folder_ / "2026-03.json");
  // kMax - 1 plus 2 passes 2^64 - 1 in the month's own counts.
  auto over = add("2026-03", Counts{2, 0, 0, 0, 0});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "usage overflow");
  // The month itself would fit, the sum of all months would not.
  auto sum = add("2026-04", Counts{2, 0, 0, 0, 0});
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().message(), "usage overflow");
  EXPECT_EQ(contents(folder_ / "2026-03.json"), before);
  EXPECT_FALSE(fs::exists(folder_ / "2026-04.json"));
}

TEST_F(Ledger, TemporaryFileIsReusedAndNeverFollowed) {
  make_folder();
  // Leftover content longer than a month file, so the exact bytes written show that the temporary
  // is truncated before reuse.
  write_file(folder_ / ".update.tmp", std::string(500, 'x'));
  ASSERT_TRUE(add("2026-03", Counts{1, 0, 0, 0, 0}).has_value());
  EXPECT_EQ(contents(folder_ / "2026-03.json"), month_file_text(Counts{1, 0, 0, 0, 0}));

  const fs::path target = home_ / "target";
  // A link to a target that does not exist. Opening with O_NOFOLLOW fails, so the target is never
  // created and the month file keeps its content.
  fs::create_symlink(target, folder_ / ".update.tmp");
  auto planted = add("2026-03", Counts{1, 0, 0, 0, 0});
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().message(), "unsafe usage object");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(contents(folder_ / "2026-03.json"), month_file_text(Counts{1, 0, 0, 0, 0}));
}

TEST_F(Ledger, LockCreatedUnderARestrictiveMaskIsRefused) {
  make_folder();
  // The umask applies to the whole process, so it is restored right after the lock file is created
  // without owner write permission.
  const mode_t saved = ::umask(0277);
  auto lock = open_stable_lock(folder_ / ".lock");
  ::umask(saved);
  // The lock file created under that mask lacks the 0600 bits and is refused as unsafe mode. It
  // stays refused until chmod sets 0600, after which it is opened as an existing file.
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(), "unsafe usage mode");
  auto again = open_stable_lock(folder_ / ".lock");
  ASSERT_FALSE(again.has_value());
  ::chmod((folder_ / ".lock").c_str(), 0600);
  auto fine = open_stable_lock(folder_ / ".lock");
  ASSERT_TRUE(fine.has_value());
  EXPECT_FALSE(fine->created);
}

// A read waits about 1 s for a busy lock, then reports it as timed out.
TEST_F(Ledger, SharedLockGivesUpAfterASecond) {
  ASSERT_TRUE(add("2026-03", Counts{1, 0, 0, 0, 0}).has_value());
  auto holder = core::os::open(folder_ / ".lock", O_RDWR);
  ASSERT_TRUE(holder.has_value());
  // flock locks belong to open file descriptions, so this separate open conflicts with the read's
  // own open in the same process.
  ASSERT_EQ(core::os::try_lock(holder->get(), core::os::LockKind::Exclusive), true);
  const auto started = std::chrono::steady_clock::now();
  auto got = read(folder_, "2026-03");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().source, LedgerError::of(LedgerError::Kind::LockBusy));
  EXPECT_EQ(got.error().source.category(), Category::TimedOut);
  // The shared wait gives up after about 1 s, with slack above it for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(3));
  // A shared holder does not stop a read.
  ::flock(holder->get(), LOCK_SH);
  // Converted to a shared lock with flock, the holder no longer blocks the shared read.
  EXPECT_TRUE(read(folder_, "2026-03").has_value());
}

// The exclusive wait has no limit until the counters' lock-wait deadline is
// set, then gives up when it passes.
TEST_F(Ledger, ExclusiveLockWaitsForTheDeadline) {
  ASSERT_TRUE(add("2026-03", Counts{1, 0, 0, 0, 0}).has_value());
  auto holder = core::os::open(folder_ / ".lock", O_RDWR);
  ASSERT_TRUE(holder.has_value());
  // A shared holder is enough to keep the writer's exclusive lock waiting.
  ASSERT_EQ(core::os::try_lock(holder->get(), core::os::LockKind::Shared), true);
  std::expected<void, UpdateError> got;
  std::thread writer([&] { got = add("2026-03", Counts{1, 0, 0, 0, 0}); });
  // The writer is already waiting, with no deadline set yet, when the deadline is added.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  {
    // The deadline is set under the counters' mutex and notify_all wakes waiters. acquire also
    // looks at the state every 50 ms.
    std::lock_guard guard(state_.mutex);
    state_.queue.lock_wait_deadline = deadline;
  }
  state_.wake.notify_all();
  writer.join();
  // The writer gave up only after the deadline had passed.
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "usage lock busy");
  // The failed update left the month file exactly as the first update wrote it.
  EXPECT_EQ(contents(folder_ / "2026-03.json"), month_file_text(Counts{1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace velquorin::engine::usage::storage
