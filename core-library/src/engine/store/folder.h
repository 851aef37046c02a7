// The checks every answer folder (cache, recording, replay) passes before
// the store, its probe or the JSON-lines reader uses what it holds: the
// folder must belong to the effective user and must not be writable by
// other users (another user could plant answers in it), and the engine's
// default cache folder must have exactly the permission bits 0700.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "engine/error.h"

namespace velquorin::engine::store::folder {

// The sentence of the Folder error for a folder that another user owns or
// may write. Group-writable folders pass: a private group with umask 002 is
// common.
inline constexpr std::string_view kNotYoursAlone =
    "the answer folder is not yours alone: it must be owned by you and not writable by other "
    "users";

// Opens the folder at `path` (links followed) and checks the descriptor.
// True when it exists and passes; false when nothing is at the path. Fails
// with CacheNotPrivate (`private_folder` set and the permission bits not
// exactly 0700), Folder (kNotYoursAlone), or RecordingNotWritten (the path
// cannot be opened as a folder: not a folder, a dangling link, no access).
[[nodiscard]] std::expected<bool, error::Error> check(const std::filesystem::path& path,
                                                      bool private_folder);

// Whether a directory entry exists at `path`, not following a final
// symbolic link; a failure to look other than a missing entry is
// RecordingNotWritten.
[[nodiscard]] std::expected<bool, error::Error> exists(const std::filesystem::path& path);

// Makes sure the folder exists and passes `check`: a missing folder is
// created with every missing parent, mode 0700 (a folder made here passes
// the private rule whatever the file-mode mask left). Failures as `check`,
// and RecordingNotWritten when it cannot be created.
[[nodiscard]] std::expected<void, error::Error> make(const std::filesystem::path& path,
                                                     bool private_folder);

}  // namespace velquorin::engine::store::folder
