// The one home of the POSIX file handling that readers of user files and the
// private folders (answer store, usage ledger) share: an owned descriptor,
// a capped read of a regular file that never blocks on a FIFO, opens that do
// not follow a final symbolic link, owner and mode checks, folder creation
// with a mode, exclusive file creation, whole-file advisory locks and the
// fsync of a folder.
//
// Every call retries an interruption by a signal (EINTR) itself; every
// descriptor is opened close-on-exec. Failures are values carrying the
// errno the system left.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquorin::core::os {

// An open file descriptor, closed by its owner. Move-only; -1 is empty.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (an error of close is ignored: the
  // descriptor is gone either way) and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A failed system call: the errno it left (never 0).
struct [[nodiscard]] Error {
  int number;
  // The system's text for the errno.
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// ---- reading a user's file --------------------------------------------------

// Why read_regular_file gave no contents.
enum class ReadErrorKind : std::uint8_t {
  // Nothing at the path (ENOENT), or a directory on the way is missing.
  NotFound,
  // The path could not be opened or the file could not be read.
  CouldNotRead,
  // Something other than a regular file: a directory, a FIFO, a device; a
  // final symbolic link when links are not followed.
  NotRegular,
  // More than the cap.
  TooLarge,
};

struct [[nodiscard]] ReadError {
  ReadErrorKind kind;
  // The errno of the failed call for NotFound and CouldNotRead (ELOOP for a
  // final link not followed), else 0.
  int number = 0;
  // A short lower-case description for tests and diagnostics; callers word
  // their own sentences from `kind`.
  std::string message() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Whether the open follows a symbolic link in the final component of the
// path (links in the folders on the way are always followed).
enum class FinalLink : bool { NoFollow, Follow };

// A regular file's bytes and the status of the descriptor they were read
// from, so the status describes those bytes even when the path is replaced
// meanwhile.
struct RegularFile {
  std::string bytes;
  struct stat status;
};

inline constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Reads the whole regular file at `path`, at most `cap` bytes. Opens it
// read-only, non-blocking (a FIFO without a writer never blocks), close-on-
// exec and without becoming a controlling terminal, with O_NOFOLLOW unless
// `link` is Follow, then checks with fstat on the descriptor that it is a
// regular file before reading anything. A file longer than `cap` is
// TooLarge (at most cap + 1 bytes are read). A path holding a zero byte is
// CouldNotRead (EINVAL). Blocks on disk reads only.
[[nodiscard]] std::expected<RegularFile, ReadError> read_regular_file(
    const std::filesystem::path& path, std::size_t cap = kNoCap,
    FinalLink link = FinalLink::Follow);

// ---- descriptors ----------------------------------------------------------

// open(2) with O_CLOEXEC | O_NOCTTY added, retrying EINTR. `mode` matters
// only with O_CREAT. A path holding a zero byte fails with EINVAL.
[[nodiscard]] std::expected<UniqueFd, Error> open(const std::filesystem::path& path, int flags,
                                                  mode_t mode = 0);

// Opens an existing file or folder read-only without following a final
// symbolic link and without blocking on a FIFO. A final link fails with
// ELOOP, or with ENOTDIR when `directory` is set: that adds O_DIRECTORY, so
// anything but a folder fails with ENOTDIR.
[[nodiscard]] std::expected<UniqueFd, Error> open_no_follow(const std::filesystem::path& path,
                                                            bool directory);

// Creates a new file for reading and writing with permission bits `mode`
// (less the process's file-mode mask), failing with EEXIST when anything,
// a symbolic link included, is already at the path.
[[nodiscard]] std::expected<UniqueFd, Error> create_exclusive(const std::filesystem::path& path,
                                                              mode_t mode);

// fstat(2) of a descriptor, lstat(2) of a path (a final link is examined,
// not followed), stat(2) of a path (links followed).
[[nodiscard]] std::expected<struct stat, Error> status(int fd);
[[nodiscard]] std::expected<struct stat, Error> link_status(const std::filesystem::path& path);
[[nodiscard]] std::expected<struct stat, Error> follow_status(const std::filesystem::path& path);

// The low nine permission bits of a mode.
constexpr mode_t permission_bits(const struct stat& s) noexcept { return s.st_mode & 0777; }
// Whether the object belongs to the process's effective user.
bool owned_by_me(const struct stat& s) noexcept;
// Whether a user other than the effective user may write the object: group
// or other write bits, or another owner.
bool writable_by_others(const struct stat& s) noexcept;
// Whether two statuses name the same object (device and inode).
constexpr bool same_object(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads from the descriptor's position to its end, at most `cap` bytes;
// more than `cap` fails with EFBIG.
[[nodiscard]] std::expected<std::string, Error> read_all(int fd, std::size_t cap = kNoCap);

// Writes every byte, repeating interrupted and partial writes; a write that
// accepts no byte fails with EIO.
[[nodiscard]] std::expected<void, Error> write_all(int fd, std::string_view bytes);

// Flushes a file or an open folder to stable storage (fsync).
[[nodiscard]] std::expected<void, Error> sync(int fd);

// Opens the folder at `path` (links followed) and flushes it to stable
// storage, so that a rename or creation in it survives a crash.
[[nodiscard]] std::expected<void, Error> sync_directory(const std::filesystem::path& path);

// ---- folders ----------------------------------------------------------------

// Creates `path` and every missing folder above it with permission bits
// `mode` (less the file-mode mask). Existing folders are left as they are;
// an existing non-folder on the way fails (EEXIST or ENOTDIR).
[[nodiscard]] std::expected<void, Error> create_directories(const std::filesystem::path& path,
                                                            mode_t mode);

// The names in the open folder `dir` (not "." and ".."), in the system's
// order. The descriptor is not moved: a duplicate is listed.
[[nodiscard]] std::expected<std::vector<std::string>, Error> list_directory(int dir);

// rename(2) (atomically replacing `to`), and unlink(2) of a file.
[[nodiscard]] std::expected<void, Error> rename_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);
[[nodiscard]] std::expected<void, Error> remove_file(const std::filesystem::path& path);

// ---- advisory locks -----------------------------------------------------------

// Whole-file advisory locks (flock). These stay with the open file
// description: closing another descriptor of the same file does not drop
// them, unlike fcntl record locks.
enum class LockKind : bool { Shared, Exclusive };

// One non-blocking try: true when the lock is held now, false when another
// holder keeps it (EWOULDBLOCK); any other failure is an error.
[[nodiscard]] std::expected<bool, Error> try_lock(int fd, LockKind kind);

// Waits in the kernel until the lock is held: blocks for as long as another
// holder keeps it, with no limit. Any failure is an error.
[[nodiscard]] std::expected<void, Error> lock(int fd, LockKind kind);

// A second descriptor of the same open file description (so it shares that
// description's flock locks), close-on-exec.
[[nodiscard]] std::expected<UniqueFd, Error> duplicate(int fd);

// A lock taken by try_lock on a descriptor it does not own, released
// explicitly (LOCK_UN) when the holder is done. Closing the descriptor is
// not enough: a child forked while the lock was held shares the open file
// description, and the lock would stay with the child for its whole life.
// Destroy it before the descriptor is closed. Move-only.
class HeldLock {
 public:
  HeldLock() noexcept = default;
  explicit HeldLock(int fd) noexcept : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldLock& operator=(HeldLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }

  // Unlocks now (an error is ignored: closing the descriptor drops what is
  // left); later calls do nothing.
  void release() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velquorin::core::os
