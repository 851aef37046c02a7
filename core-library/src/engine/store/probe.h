// The answer folder probe: before a run sends its first request, its
// writable answer folder is checked once, on plain files only (never a
// database connection or lock), so that a folder the run could not write
// fails the run before any request is paid for.
#pragma once

#include <expected>
#include <filesystem>

#include "engine/error.h"

namespace velquorin::engine::store::probe {

// A copy of a writable store's folder and private flag. A plain value; its
// check may run on any thread, at the same time as other checks of the same
// or other folders.
class Probe {
 public:
  Probe(std::filesystem::path folder, bool private_folder)
      : folder_(std::move(folder)), private_(private_folder) {}

  // Creates the folder (mode 0700, with its missing parents) when needed,
  // proves that an existing "velquorin.sqlite" opens for reading and
  // writing, and that a new file can be created in the folder and removed
  // again. Blocks on file-system calls only.
  //
  // Fails with CacheNotPrivate (the private flag is set and the folder's
  // permission bits are not exactly 0700), Folder (the folder is not the
  // effective user's alone) or RecordingNotWritten (anything else).
  [[nodiscard]] std::expected<void, error::Error> check() const;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  bool private_folder() const noexcept { return private_; }

 private:
  std::filesystem::path folder_;
  bool private_;
};

// The name of the check's file: ".velquorin-probe-", the process id, "-",
// 16 lower-case hexadecimal characters of `random`, "-" and `count`, all
// numbers in decimal. The random part keeps a leftover of a crashed process
// from blocking a later process that gets the same id.
std::string probe_name(long pid, std::uint64_t random, std::uint64_t count);

}  // namespace velquorin::engine::store::probe
