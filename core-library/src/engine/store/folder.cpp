// Answer folder checks on an open descriptor, so that what is checked is
// what was opened.
#include "engine/store/folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/os.h"

namespace velquorin::engine::store::folder {

// Links are followed by the open, so a folder reached through a symbolic link is checked as the
// folder it points to.
std::expected<bool, error::Error> check(const std::filesystem::path& path, bool private_folder) {
  // With O_DIRECTORY, anything that is not a folder fails here instead of later. That includes a
  // plain file or a link to one, which ends in RecordingNotWritten.
  auto fd = core::os::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) {
    // Nothing there at all is a missing folder; a link to nothing is not.
    if (fd.error().number == ENOENT) {
      // exists does not follow a final link, so a dangling link reports true here and falls
      // through to RecordingNotWritten. A failed look returns its own error.
      auto seen = folder::exists(path);
      if (!seen) return std::unexpected(std::move(seen.error()));
      if (!*seen) return false;
    }
    return std::unexpected(error::RecordingNotWritten{});
  }
  const auto status = core::os::status(fd->get());
  if (!status) return std::unexpected(error::RecordingNotWritten{});
  // The private rule is tested before ownership. For example, 0750 or 0701 fails here as
  // CacheNotPrivate.
  if (private_folder && core::os::permission_bits(*status) != 0700) {
    return std::unexpected(error::CacheNotPrivate{});
  }
  // Only the other-write bit is refused: 0775 passes, 0757 fails.
  if (!core::os::owned_by_me(*status) || (status->st_mode & S_IWOTH) != 0) {
    return std::unexpected(error::Folder{std::string(kNotYoursAlone)});
  }
  return true;
}

std::expected<bool, error::Error> exists(const std::filesystem::path& path) {
  const auto status = core::os::link_status(path);
  if (status) return true;
  if (status.error().number == ENOENT) return false;
  return std::unexpected(error::RecordingNotWritten{});
}

std::expected<void, error::Error> make(const std::filesystem::path& path, bool private_folder) {
  // An error stops here. True means the folder already exists and passes, so nothing is made.
  auto existing = check(path, private_folder);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return {};
  if (!core::os::create_directories(path, 0700)) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  // The re-check drops the private rule because a folder just made with 0700 needs only the
  // ownership tests. False here means the entry vanished between creation and this open.
  auto made = check(path, false);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made) return std::unexpected(error::RecordingNotWritten{});
  return {};
}

}  // namespace velquorin::engine::store::folder
