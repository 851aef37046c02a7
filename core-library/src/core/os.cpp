// POSIX file handling shared by the readers of user files and the private
// folders.
#include "core/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

namespace velquorin::core::os {

namespace {

// The errno of the call that just failed, never 0.
[[nodiscard]] Error last_error() noexcept { return Error{errno != 0 ? errno : EIO}; }

// A path holding a zero byte would be cut short at that byte when passed to a C call, so the
// callers refuse it with EINVAL instead.
bool has_zero_byte(const std::filesystem::path& path) noexcept {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace

// A negative fd_ means nothing is held, so no close is attempted.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string Error::message() const { return std::strerror(number); }

std::string ReadError::message() const {
  switch (kind) {
    case ReadErrorKind::NotFound:
      return "no file at the path";
    case ReadErrorKind::CouldNotRead:
      return "the file could not be read: " + Error{number}.message();
    case ReadErrorKind::NotRegular:
      return "not a regular file";
    case ReadErrorKind::TooLarge:
      return "the file is larger than allowed";
  }
  // Every named kind returns above; only a value outside the enum could reach this line.
  std::unreachable();
}

// O_CLOEXEC keeps the descriptor out of programs started by exec, and O_NOCTTY stops a terminal
// from becoming the controlling one; an open cut short by a signal is retried.
std::expected<UniqueFd, Error> open(const std::filesystem::path& path, int flags, mode_t mode) {
  if (has_zero_byte(path)) return std::unexpected(Error{EINVAL});
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<UniqueFd, Error> open_no_follow(const std::filesystem::path& path, bool directory) {
  // O_NOFOLLOW fails if the last part of the path is a symbolic link, and O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer.
  return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
}

std::expected<UniqueFd, Error> create_exclusive(const std::filesystem::path& path, mode_t mode) {
  // With O_CREAT, O_EXCL fails with EEXIST if anything already exists at the path, a symbolic link
  // included.
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

std::expected<struct stat, Error> status(int fd) {
  struct stat s;
  if (::fstat(fd, &s) != 0) return std::unexpected(last_error());
  return s;
}

std::expected<struct stat, Error> link_status(const std::filesystem::path& path) {
  if (has_zero_byte(path)) return std::unexpected(Error{EINVAL});
  struct stat s;
  if (::lstat(path.c_str(), &s) != 0) return std::unexpected(last_error());
  return s;
}

std::expected<struct stat, Error> follow_status(const std::filesystem::path& path) {
  if (has_zero_byte(path)) return std::unexpected(Error{EINVAL});
  struct stat s;
  if (::stat(path.c_str(), &s) != 0) return std::unexpected(last_error());
  return s;
}

bool owned_by_me(const struct stat& s) noexcept { return s.st_uid == ::geteuid(); }

// A file whose owner is not the effective user also counts, since its owner can change the mode
// bits at any time.
bool writable_by_others(const struct stat& s) noexcept {
  return (s.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !owned_by_me(s);
}

std::expected<std::string, Error> read_all(int fd, std::size_t cap) {
  std::string bytes;
  // The size is only a hint: the file may grow or shrink while it is read.
  struct stat s;
  if (::fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_size > 0) {
    const auto size = static_cast<std::size_t>(s.st_size);
    // The reservation is at most one byte past the cap; when the cap is kNoCap, it is reserved as
    // is without the extra byte.
    bytes.reserve(size < cap ? size + 1 : (cap < kNoCap ? cap + 1 : cap));
  }
  char buffer[64 * 1024];
  for (;;) {
    // Never ask for more than one byte past the cap.
    std::size_t want = sizeof buffer;
    const std::size_t left = cap - std::min(cap, bytes.size());
    // Example: with a cap of 10 and 8 bytes held, left is 2 and 3 bytes are asked for, so a read
    // that returns 3 proves the file exceeds the cap.
    if (cap != kNoCap && left + 1 < want) want = left + 1;
    const ssize_t n = ::read(fd, buffer, want);
    // A read of 0 is end of file; an empty file yields an empty string.
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // This keeps bytes at or below the cap; a read that fills the extra byte turns into EFBIG.
    if (static_cast<std::size_t>(n) > left) return std::unexpected(Error{EFBIG});
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<RegularFile, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t cap, FinalLink link) {
  const int flags = O_RDONLY | O_NONBLOCK | (link == FinalLink::NoFollow ? O_NOFOLLOW : 0);
  auto fd = open(path, flags);
  if (!fd) {
    const int number = fd.error().number;
    if (number == ENOENT) return std::unexpected(ReadError{ReadErrorKind::NotFound, number});
    return std::unexpected(ReadError{ReadErrorKind::CouldNotRead, number});
  }
  RegularFile file{};
  // The type check uses the descriptor already open, so it tests the same file that is then read,
  // not a fresh lookup of the path.
  if (::fstat(fd->get(), &file.status) != 0) {
    return std::unexpected(ReadError{ReadErrorKind::CouldNotRead, last_error().number});
  }
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(ReadError{ReadErrorKind::NotRegular});
  auto bytes = read_all(fd->get(), cap);
  if (!bytes) {
    // EFBIG from read_all is reported as TooLarge; every other read failure keeps its errno under
    // CouldNotRead.
    if (bytes.error().number == EFBIG) return std::unexpected(ReadError{ReadErrorKind::TooLarge});
    return std::unexpected(ReadError{ReadErrorKind::CouldNotRead, bytes.error().number});
  }
  file.bytes = std::move(*bytes);
  return file;
}

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write of 0 bytes with data left would repeat forever, so it is reported as EIO.
    if (n == 0) return std::unexpected(Error{EIO});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> sync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(last_error());
  return {};
}

// Syncing a folder makes its entries durable, such as a name just created or renamed inside it.
std::expected<void, Error> sync_directory(const std::filesystem::path& path) {
  auto dir = open(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return sync(dir->get());
}

std::expected<void, Error> create_directories(const std::filesystem::path& path, mode_t mode) {
  if (has_zero_byte(path)) return std::unexpected(Error{EINVAL});
  // Walk down from the root, creating what is missing; an existing folder
  // (or a link to one) is passed through.
  std::filesystem::path at;
  // For "/a/b", the parts are "/", "a" and "b", so at becomes "/", "/a" and "/a/b"; a trailing
  // slash adds an empty part, which is skipped. The mode applies only to folders created here.
  for (const std::filesystem::path& part : path) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), mode) == 0) continue;
    const int number = errno;
    if (number != EEXIST) return std::unexpected(Error{number});
    struct stat s;
    // stat follows links, so an existing link to a folder passes, while a file or a link to one
    // gives ENOTDIR.
    if (::stat(at.c_str(), &s) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(s.st_mode)) return std::unexpected(Error{ENOTDIR});
  }
  return {};
}

std::expected<std::vector<std::string>, Error> list_directory(int dir) {
  // The stream works on a duplicate, so closedir closes the copy and leaves the caller's
  // descriptor open.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const Error e = last_error();
    ::close(copy);
    return std::unexpected(e);
  }
  // The duplicate shares the original's position: start from the top.
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int number = errno;
      ::closedir(stream);
      if (number != 0) return std::unexpected(Error{number});
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Names are returned in the order readdir gives them, unsorted.
    names.emplace_back(name);
  }
}

std::expected<void, Error> rename_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (has_zero_byte(from) || has_zero_byte(to)) return std::unexpected(Error{EINVAL});
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, Error> remove_file(const std::filesystem::path& path) {
  if (has_zero_byte(path)) return std::unexpected(Error{EINVAL});
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

void HeldLock::release() noexcept {
  if (fd_ < 0) return;
  // Only an interrupted unlock is retried; any other failure is ignored, and fd_ is cleared so a
  // second release does nothing.
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  fd_ = -1;
}

std::expected<void, Error> lock(int fd, LockKind kind) {
  const int operation = kind == LockKind::Shared ? LOCK_SH : LOCK_EX;
  // This blocks until the lock is granted, retrying when a signal interrupts the wait.
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<UniqueFd, Error> duplicate(int fd) {
  int copy;
  do {
    // The copy shares the original's open file description, and with it any flock lock taken
    // through either descriptor.
    copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  } while (copy < 0 && errno == EINTR);
  if (copy < 0) return std::unexpected(last_error());
  return UniqueFd(copy);
}

std::expected<bool, Error> try_lock(int fd, LockKind kind) {
  const int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    // A lock held elsewhere gives false rather than an error; both errno names are checked.
    if (errno == EWOULDBLOCK || errno == EAGAIN) return false;
    return std::unexpected(last_error());
  }
}

}  // namespace velquorin::core::os
