// The usage ledger on disk: a private folder holding one file per UTC month
// ("2026-03.json": one compact "velquorin.usage/1" object and a line feed),
// ".lock" (only its advisory lock is used) and ".update.tmp" (the next
// content of a month file before its rename). Every opened file or folder is
// checked before it is trusted (no link, the expected kind, the same object
// as the path, owned by the effective user, permission bits 0700 or 0600).
// Reads take the shared lock when ".lock" exists; updates take the exclusive
// lock, read every month file and replace one through the temporary file,
// fsync and rename, so no reader sees a half-written month file and no two
// writers lose each other's amounts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/usage.h"
#include "engine/usage/counts.h"

namespace velquorin::engine::usage::storage {

// A failed read of the ledger: what failed (a month file's name, ".lock",
// or "usage directory" for the folder itself) and why.
struct ReadFailure {
  std::string name;
  LedgerError source;

  [[nodiscard]] static ReadFailure at(std::string name, LedgerError source) {
    return ReadFailure{std::move(name), source};
  }
  // The name, ": ", then "invalid contents" for invalid data, else "unsafe
  // or unreadable state".
  std::string text() const;
  // ReadFailure { name: "...", source: ... }, for debugging.
  std::string debug() const;
  // The user-facing sentence: "cannot read the usage totals: " followed by
  // the subject and a remedy chosen by the category.
  std::string sentence() const;
  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

// A failed update: a failure of its own, or of the read of the month files
// it made under the lock.
struct [[nodiscard]] UpdateError {
  std::variant<LedgerError, ReadFailure> cause;
  Category category() const noexcept;
  std::string message() const;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// What read gives: the month's counts and the totals of all months.
struct Totals {
  counts::Counts month;
  counts::Counts all;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// One recognised month file.
struct MonthFile {
  std::string name;
  counts::Counts counts;
  friend bool operator==(const MonthFile&, const MonthFile&) = default;
};

// The largest month file read; anything longer is invalid.
inline constexpr std::size_t kMaxMonthFileBytes = 64 * 1024;

// The bytes of a month file holding `c`: the compact object of the six
// members in their order, then a line feed.
std::string month_file_text(const counts::Counts& c);

// The counts of a month file's bytes: one JSON value with optional white
// space around it, either an object with exactly the six members once each
// in any order, or an array of the six values in that order; "schema" is
// exactly "velquorin.usage/1" and every count an unsigned integer literal
// that fits 64 bits. Nothing for anything else.
std::optional<counts::Counts> parse_month_file(std::string_view bytes);

// Reads the ledger at `folder` for `month` (a month text). A missing folder
// reads as zeros and nothing is created. Takes the shared lock when ".lock"
// exists (LockBusy after 1 s). Blocks on disk and on the lock only.
[[nodiscard]] std::expected<Totals, ReadFailure> read(const std::filesystem::path& folder,
                                                      std::string_view month);

// The recognised month files of the opened, verified folder `dir` (at
// `folder`), sorted by name byte by byte, each opened, checked, read and
// parsed.
[[nodiscard]] std::expected<std::vector<MonthFile>, ReadFailure> scan(
    const std::filesystem::path& folder, int dir);

// Adds `delta` to the month file of `month`, creating the folder (mode
// 0700, with its parents) and ".lock" when missing. Waits for the exclusive
// lock as lock::acquire does, with `state` (the counters' shared state).
// Fails with Overflow, writing nothing, when the month's counts or the sum
// of all months would pass 2^64 - 1. On any failure the month file keeps its
// previous content. Must be called without holding state.mutex.
[[nodiscard]] std::expected<void, UpdateError> update(const std::filesystem::path& folder,
                                                      std::string_view month,
                                                      const counts::Counts& delta, Shared& state);

// Called by update while it holds the exclusive lock, once the month files
// are read and before the month file is replaced; null (the default) calls
// nothing. Puts `next` in place and gives the hook it replaced. For tests
// that make one update hold the lock as long as a slow disk would.
using HoldHook = void (*)() noexcept;
HoldHook exchange_hold_hook(HoldHook next) noexcept;

// Replaces the month file `name` in the opened folder `dir` (at `folder`)
// with `counts`, through ".update.tmp" (created 0600 when missing, never
// through a link), fsync and rename, then fsyncs the folder. A failure at
// any step leaves the old month file untouched.
[[nodiscard]] std::expected<void, LedgerError> replace(const std::filesystem::path& folder, int dir,
                                                       std::string_view name,
                                                       const counts::Counts& counts);

}  // namespace velquorin::engine::usage::storage
