/*
 * Exercises the os.h wrappers on real files in a temporary folder from test::TempFolder, and on a
 * few system paths such as /dev/zero and /dev/null. Each test builds its fixtures with raw system
 * calls (mkfifo, symlink, mkdir, umask) and then checks results or exact errno values through the
 * expected-returning wrappers. The lock tests depend on flock belonging to the open file
 * description: separate opens of one file conflict, while duplicates share one lock. Tests that
 * change umask restore it right after the calls they measure, because the mask is process-wide.
 */
#include "core/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/temp_folder.h"

namespace velquorin::core::os {
namespace {

namespace fs = std::filesystem;

// Writes in binary mode and truncates any existing file; the stream closes at the end of scope, so
// the bytes are on disk before the caller reads them.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(Os, ReadsRegularFileWithItsStatus) {
  test::TempFolder folder;
  write_file(folder / "a", "hello");
  auto file = read_regular_file(folder / "a");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->bytes, "hello");
  EXPECT_TRUE(S_ISREG(file->status.st_mode));
  // The status comes from fstat of the same descriptor the bytes were read from, so its size must
  // match the five bytes.
  EXPECT_EQ(file->status.st_size, 5);
}

TEST(Os, CapsTheSize) {
  test::TempFolder folder;
  write_file(folder / "five", "12345");
  struct Case {
    std::size_t cap;
    bool fits;
  };
  // The cap is inclusive. A 5-byte file fits caps 5 and 6. With cap 4, five bytes are read, which
  // is more than the cap, so the result is TooLarge. Cap 0 refuses any non-empty file.
  for (const Case c : {Case{5, true}, Case{6, true}, Case{4, false}, Case{0, false}}) {
    SCOPED_TRACE(c.cap);
    auto file = read_regular_file(folder / "five", c.cap);
    if (c.fits) {
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->bytes, "12345");
    } else {
      // TooLarge carries number 0, the default, because no system call failed.
      EXPECT_EQ(file, std::unexpected(ReadError{ReadErrorKind::TooLarge}));
    }
  }
  write_file(folder / "empty", "");
  // An empty file is not over cap 0, since a size equal to the cap is allowed.
  EXPECT_EQ(read_regular_file(folder / "empty", 0)->bytes, "");
  // A device that never ends is never read.
  EXPECT_EQ(read_regular_file("/dev/zero", 10).error().kind, ReadErrorKind::NotRegular);
}

// A FIFO without a writer, a folder or a device is refused from the
// descriptor's status before anything is read; the FIFO never blocks.
TEST(Os, RefusesWhatIsNotARegularFile) {
  test::TempFolder folder;
  // Nothing ever opens this FIFO for writing, so a blocking open would hang the test; this case
  // shows the open does not block.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // The link points at a name that is never created, so following it gives ENOENT and NotFound,
  // not NotRegular.
  ASSERT_EQ(::symlink((folder / "missing").c_str(), (folder / "dangling").c_str()), 0);
  write_file(folder / "target", "x");
  ASSERT_EQ(::symlink((folder / "target").c_str(), (folder / "link").c_str()), 0);
  struct Case {
    const char* name;
    fs::path path;
    FinalLink link;
    ReadErrorKind kind;
    int number;
  };
  // Non-regular objects carry errno 0 because they are refused from fstat, not from a failed call.
  // "file below a file" gives ENOTDIR because a regular file is used as a folder. The embedded
  // zero byte fails with EINVAL before any open.
  const Case cases[] = {
      {"fifo", folder / "pipe", FinalLink::Follow, ReadErrorKind::NotRegular, 0},
      {"folder", folder.path(), FinalLink::Follow, ReadErrorKind::NotRegular, 0},
      {"device", "/dev/null", FinalLink::Follow, ReadErrorKind::NotRegular, 0},
      {"missing", folder / "missing", FinalLink::Follow, ReadErrorKind::NotFound, ENOENT},
      {"missing parent", folder / "no/file", FinalLink::Follow, ReadErrorKind::NotFound, ENOENT},
      {"dangling link", folder / "dangling", FinalLink::Follow, ReadErrorKind::NotFound, ENOENT},
      {"link not followed", folder / "link", FinalLink::NoFollow, ReadErrorKind::CouldNotRead,
       ELOOP},
      {"file below a file", folder / "target/x", FinalLink::Follow,
       ReadErrorKind::CouldNotRead, ENOTDIR},
      {"zero byte", fs::path(std::string("a\0b", 3)), FinalLink::Follow,
       ReadErrorKind::CouldNotRead, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_regular_file(c.path, kNoCap, c.link),
              std::unexpected(ReadError{c.kind, c.number}));
  }
  // The same link read with the default Follow gives the target's bytes, so NoFollow alone causes
  // the ELOOP case above.
  EXPECT_EQ(read_regular_file(folder / "link")->bytes, "x");
}

TEST(Os, OpensWithoutFollowingALink) {
  test::TempFolder folder;
  ASSERT_EQ(::mkdir((folder / "dir").c_str(), 0700), 0);
  write_file(folder / "file", "x");
  ASSERT_EQ(::symlink((folder / "dir").c_str(), (folder / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "file").c_str(), (folder / "filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

  EXPECT_TRUE(open_no_follow(folder / "dir", true).has_value());
  EXPECT_TRUE(open_no_follow(folder / "file", false).has_value());
  // Opens at once even without a writer.
  EXPECT_TRUE(open_no_follow(folder / "pipe", false).has_value());
  // With directory set, O_DIRECTORY together with no-follow turns a link to a folder into ENOTDIR
  // rather than ELOOP.
  EXPECT_EQ(open_no_follow(folder / "dirlink", true).error(), Error{ENOTDIR});
  EXPECT_EQ(open_no_follow(folder / "filelink", false).error(), Error{ELOOP});
  EXPECT_EQ(open_no_follow(folder / "file", true).error(), Error{ENOTDIR});
  EXPECT_EQ(open_no_follow(folder / "none", false).error(), Error{ENOENT});

  auto fd = open_no_follow(folder / "file", false);
  ASSERT_TRUE(fd.has_value());
  // FD_CLOEXEC is a descriptor flag, so it is read with F_GETFD, not F_GETFL.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Os, CreatesExclusivelyWithAMode) {
  test::TempFolder folder;
  // A mask of 022 leaves the owner bits alone, so 0600 should survive unchanged.
  const mode_t saved = ::umask(022);
  auto created = create_exclusive(folder / "new", 0600);
  ::umask(saved);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(permission_bits(*status(created->get())), 0600u);
  EXPECT_EQ(create_exclusive(folder / "new", 0600).error(), Error{EEXIST});
  // A planted link is never followed, even a dangling one.
  ASSERT_EQ(::symlink((folder / "elsewhere").c_str(), (folder / "planted").c_str()), 0);
  // An exclusive create refuses an existing link even when it dangles; the check below confirms
  // the link's target was not created through it.
  EXPECT_EQ(create_exclusive(folder / "planted", 0600).error(), Error{EEXIST});
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
}

TEST(Os, CreatesFoldersWithParents) {
  test::TempFolder folder;
  // Mask 022 leaves 0700 intact, so each level must be exactly 0700. The second call shows that
  // existing folders are accepted.
  const mode_t saved = ::umask(022);
  const fs::path deep = folder / "a/b/c";
  EXPECT_TRUE(create_directories(deep, 0700).has_value());
  EXPECT_TRUE(create_directories(deep, 0700).has_value());
  ::umask(saved);
  for (const fs::path& p : {folder / "a", folder / "a/b", deep}) {
    auto s = link_status(p);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(S_ISDIR(s->st_mode));
    EXPECT_EQ(permission_bits(*s), 0700u);
  }
  write_file(folder / "file", "");
  // An existing file at the path fails, and so does a file on the way; only failure is checked,
  // since os.h allows EEXIST or ENOTDIR.
  EXPECT_FALSE(create_directories(folder / "file", 0700).has_value());
  EXPECT_FALSE(create_directories(folder / "file/below", 0700).has_value());
  // A trailing separator names the same folder.
  EXPECT_TRUE(create_directories(folder / "d/", 0700).has_value());
  EXPECT_TRUE(fs::is_directory(folder / "d"));
}

TEST(Os, OwnerAndModeChecks) {
  // Built by hand with no file behind it; only st_uid and st_mode are used by these checks.
  struct stat s {};
  s.st_uid = ::geteuid();
  s.st_mode = S_IFREG | 0644;
  EXPECT_TRUE(owned_by_me(s));
  EXPECT_FALSE(writable_by_others(s));
  EXPECT_EQ(permission_bits(s), 0644u);
  s.st_mode = S_IFREG | 0664;
  // 0664 has the group write bit, and 0602 (below) has the other write bit.
  EXPECT_TRUE(writable_by_others(s));
  s.st_mode = S_IFREG | 0602;
  EXPECT_TRUE(writable_by_others(s));
  s.st_mode = S_IFREG | 0600;
  // Any other uid works; another owner counts as writable by others even when the mode is 0600.
  s.st_uid = ::geteuid() + 1;
  EXPECT_FALSE(owned_by_me(s));
  EXPECT_TRUE(writable_by_others(s));
}

TEST(Os, WritesReadsListsAndRenames) {
  test::TempFolder folder;
  auto fd = create_exclusive(folder / "f", 0600);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(write_all(fd->get(), "abc").has_value());
  EXPECT_TRUE(sync(fd->get()).has_value());
  // read_all starts at the current position, which is at the end after the write, so the test
  // rewinds before each read.
  ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(fd->get()), "abc");
  ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
  // A 3-byte file over cap 2 fails with EFBIG.
  EXPECT_EQ(read_all(fd->get(), 2), std::unexpected(Error{EFBIG}));
  EXPECT_TRUE(rename_file(folder / "f", folder / "g").has_value());
  EXPECT_TRUE(sync_directory(folder.path()).has_value());
  auto dir = open_no_follow(folder.path(), true);
  ASSERT_TRUE(dir.has_value());
  auto names = list_directory(dir->get());
  ASSERT_TRUE(names.has_value());
  // Only "g" is listed: "." and ".." are left out, and "f" is gone after the rename.
  EXPECT_EQ(*names, std::vector<std::string>{"g"});
  // Listing twice from the same descriptor sees the same names.
  EXPECT_EQ(list_directory(dir->get()), names);
  EXPECT_TRUE(remove_file(folder / "g").has_value());
  EXPECT_EQ(remove_file(folder / "g").error(), Error{ENOENT});
  // list_directory leaves dir's position where it was, so a third listing from the same descriptor
  // sees the removal.
  EXPECT_EQ(list_directory(dir->get())->size(), 0u);
}

// flock locks belong to the open file description: a second open of the
// same file is refused while the first holds the exclusive lock, and
// closing an unrelated descriptor of the file does not drop it.
TEST(Os, WholeFileLocks) {
  test::TempFolder folder;
  auto a = create_exclusive(folder / "lock", 0600);
  auto b = open(folder / "lock", O_RDWR);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(try_lock(a->get(), LockKind::Exclusive), true);
  // b is a separate open with its own description, so even a shared lock conflicts with a's
  // exclusive lock.
  EXPECT_EQ(try_lock(b->get(), LockKind::Shared), false);
  {
    // c is closed at the end of this scope; the check after it shows that closing c did not drop
    // a's lock, unlike fcntl record locks.
    auto c = open(folder / "lock", O_RDONLY);
    ASSERT_TRUE(c.has_value());
  }
  EXPECT_EQ(try_lock(b->get(), LockKind::Exclusive), false);
  // Closing a's only descriptor closes its description, which releases the flock.
  a->reset();
  EXPECT_EQ(try_lock(b->get(), LockKind::Shared), true);
  auto d = open(folder / "lock", O_RDONLY);
  // Two separate descriptions can hold shared locks at the same time.
  EXPECT_EQ(try_lock(d->get(), LockKind::Shared), true);
  // A bad descriptor is an error value, not false.
  EXPECT_EQ(try_lock(-1, LockKind::Shared), std::unexpected(Error{EBADF}));
}

// A duplicate shares its description's lock: what one takes, the other
// holds and can release; a blocking lock on a free file returns at once.
TEST(Os, DuplicatesShareTheirLock) {
  test::TempFolder folder;
  auto a = create_exclusive(folder / "lock", 0600);
  auto other = open(folder / "lock", O_RDWR);
  ASSERT_TRUE(a.has_value() && other.has_value());
  auto copy = duplicate(a->get());
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->get(), a->get());
  EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
  // The file is free, so the blocking lock returns at once.
  ASSERT_TRUE(lock(copy->get(), LockKind::Exclusive).has_value());
  EXPECT_EQ(try_lock(other->get(), LockKind::Shared), false);
  // Held through the description: the original may take it again and drop it.
  EXPECT_EQ(try_lock(a->get(), LockKind::Exclusive), true);
  // Unlocking through a also frees the lock taken through copy, because both share one
  // description.
  HeldLock(a->get()).release();
  EXPECT_EQ(try_lock(other->get(), LockKind::Exclusive), true);
  EXPECT_EQ(lock(-1, LockKind::Exclusive), std::unexpected(Error{EBADF}));
  EXPECT_EQ(duplicate(-1), std::unexpected(Error{EBADF}));
}

TEST(Os, UniqueFdOwnsItsDescriptor) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd moved = std::move(read_end);
    // After the move, read_end holds -1, so its destructor closes nothing.
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), pipe_fds[0]);
  }
  // moved closed the read end when it left scope, so F_GETFD on it now fails.
  EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
  UniqueFd write_end(pipe_fds[1]);
  // release hands the descriptor back still open, so the test closes it itself.
  const int raw = write_end.release();
  EXPECT_FALSE(write_end);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  ::close(raw);
}

}  // namespace
}  // namespace velquorin::core::os
