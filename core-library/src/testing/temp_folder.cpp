/*
 * Makes a uniquely named folder under the system's temporary folder with mkdtemp and deletes it
 * recursively when destroyed, first adding owner rights to its subfolders so that removal can
 * enter them.
 */
#include "testing/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <system_error>

namespace velquorin::test {

TempFolder::TempFolder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "velquorin-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty, so the destructor does
  // nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "could not create a temporary folder under " << base;
    return;
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // Give back the owner's rights on every folder, so removal can descend.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::none, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to folders are skipped so that nothing outside the folder has its rights changed;
    // errors are ignored and only end the walk.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velquorin::test
