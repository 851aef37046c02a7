// A fresh private folder for one test, removed with everything in it when the
// test ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace velquorin::test {

class TempFolder {
 public:
  // Creates a new folder (mode 0700) under the system's temporary folder;
  // a failure fails the running test.
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Removes the folder and its contents, restoring write access first so that
  // a test may leave read-only files behind.
  ~TempFolder();

  const std::filesystem::path& path() const noexcept { return path_; }
  // `path() / relative`.
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace velquorin::test
