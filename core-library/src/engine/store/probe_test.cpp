/*
 * Tests Probe::check on real temporary folders. It covers creating a missing folder and its parent
 * with mode 0700 without leaving a file behind, and refusing folders by the private, ownership and
 * other-write rules. It also covers a plain file in place of the folder, a database that is a link
 * or read-only, the probe file name format, and which stores hand out a probe at all.
 */
#include "engine/store/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "engine/store.h"
#include "engine/store/folder.h"
#include "testing/temp_folder.h"

namespace velquorin::engine::store::probe {
namespace {

using test::TempFolder;

// Keeps only the nine permission bits, so a folder made with 0700 compares equal to 0700u whatever
// its type bits. stat follows links.
mode_t bits_of(const std::filesystem::path& p) {
  struct stat s {};
  EXPECT_EQ(stat(p.c_str(), &s), 0);
  return s.st_mode & 0777;
}

// True when the folder's entry names are exactly `names`. Used to prove the probe's file was
// removed again.
bool only_entries(const std::filesystem::path& folder, std::set<std::string> names) {
  std::set<std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    seen.insert(e.path().filename().string());
  }
  return seen == names;
}

TEST(Probe, CreatesAMissingFolderAndLeavesNoFileBehind) {
  TempFolder temp;
  const auto folder = temp / "a/b";
  ASSERT_TRUE(Probe(folder, true).check());
  EXPECT_EQ(bits_of(folder), 0700u);
  // The missing parent "a" is made with 0700 too, not only the last folder.
  EXPECT_EQ(bits_of(temp / "a"), 0700u);
  // An empty set: the probe's own file was created and removed inside check.
  EXPECT_TRUE(only_entries(folder, {}));
  // An existing database that opens for writing passes, and stays alone.
  std::ofstream(folder / "velquorin.sqlite") << "";
  ASSERT_TRUE(Probe(folder, true).check());
  EXPECT_TRUE(only_entries(folder, {"velquorin.sqlite"}));
}

TEST(Probe, RefusesFoldersByTheirRules) {
  TempFolder temp;
  const auto folder = temp / "cache";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // chmod sets exactly 0755, because the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(Probe(folder, true).check().error(), error::Error(error::CacheNotPrivate{}));
  // Without the private flag, 0755 passes because only the owner may write.
  EXPECT_TRUE(Probe(folder, false).check());
  // 0757 adds only the other-write bit, which every folder refuses.
  ASSERT_EQ(chmod(folder.c_str(), 0757), 0);
  EXPECT_EQ(Probe(folder, false).check().error(),
            error::Error(error::Folder{std::string(folder::kNotYoursAlone)}));
  // A plain file where the folder should be.
  std::ofstream(temp / "plain") << "";
  // The O_DIRECTORY open fails on a plain file, which gives RecordingNotWritten and not "missing".
  EXPECT_EQ(Probe(temp / "plain", false).check().error(),
            error::Error(error::RecordingNotWritten{}));
  // A database that is a symbolic link is not opened through it.
  const auto linked = temp / "linked";
  ASSERT_EQ(mkdir(linked.c_str(), 0700), 0);
  // The link target is a plain writable file. Only the O_NOFOLLOW open of the database makes this
  // check fail.
  ASSERT_EQ(symlink((temp / "plain").c_str(), (linked / "velquorin.sqlite").c_str()), 0);
  EXPECT_EQ(Probe(linked, false).check().error(), error::Error(error::RecordingNotWritten{}));
}

TEST(Probe, AReadOnlyDatabaseFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  TempFolder temp;
  std::ofstream(temp / "velquorin.sqlite") << "";
  // The 0400 file is seen by exists, and then its O_RDWR open fails.
  ASSERT_EQ(chmod((temp / "velquorin.sqlite").c_str(), 0400), 0);
  EXPECT_EQ(Probe(temp.path(), false).check().error(), error::Error(error::RecordingNotWritten{}));
}

TEST(Probe, NamesCarryTheProcessARandomPartAndACount) {
  // The random part is printed as all 16 hex digits, most significant first.
  EXPECT_EQ(probe_name(4242, 0x0123456789abcdefULL, 0), ".velquorin-probe-4242-0123456789abcdef-0");
  // A zero random part keeps its leading zeros, and the largest 64-bit count prints in full
  // decimal.
  EXPECT_EQ(probe_name(7, 0, 18446744073709551615ULL),
            ".velquorin-probe-7-0000000000000000-18446744073709551615");
  // A leftover of an earlier process with this process's id and the next
  // count never blocks the check.
  TempFolder temp;
  // These are the names counts 0 to 3 of this process would get with a zero random part. The real
  // random part makes the check's name differ, so create_exclusive does not collide.
  for (std::uint64_t n = 0; n < 4; ++n) {
    std::ofstream(temp / probe_name(getpid(), 0, n)) << "";
  }
  EXPECT_TRUE(Probe(temp.path(), false).check());
  // A second check takes the next count and passes too.
  EXPECT_TRUE(Probe(temp.path(), false).check());
}

TEST(Probe, OnlyWritableStoresHaveOne) {
  TempFolder temp;
  auto replay = Store::open(temp.path(), Mode::ReplayOnly, false);
  ASSERT_TRUE(replay);
  // A replay-only store has no probe, since it never writes.
  EXPECT_FALSE(replay->probe());
  auto cache = Store::open(temp / "cache", Mode::RecordAndReplay, true);
  ASSERT_TRUE(cache);
  auto probe = cache->probe();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->folder(), temp / "cache");
  EXPECT_TRUE(probe->private_folder());
}

}  // namespace
}  // namespace velquorin::engine::store::probe
