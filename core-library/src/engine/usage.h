// What one engine spends: request attempts, retries, reported tokens and
// answers served from the answer store. The counters keep the engine's own
// totals in memory and, when a ledger folder is set, queue the same amounts
// per UTC month for a background writer thread that adds them to the user's
// usage ledger (engine/usage/storage.h), a folder shared by every process of
// the user. No file is touched on a request's path except a once-only check,
// at the first attempt, that the ledger can be read.
//
// Also here: the month text and month-file names, the ledger's error value,
// and the checks every ledger file or folder passes before it is trusted.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/os.h"
#include "core/result.h"
#include "core/text.h"
#include "engine/error.h"
#include "engine/process.h"
#include "engine/usage/counts.h"

namespace velquorin::engine::usage {

// ---- months -----------------------------------------------------------------

// A month text such as "2026-03": the year in at least four digits, "-",
// the month in two. Held inline so that making one never allocates.
class Month {
 public:
  Month() noexcept = default;
  std::string_view text() const noexcept { return {bytes_.data(), size_}; }
  friend bool operator==(const Month& a, const Month& b) noexcept { return a.text() == b.text(); }

  // The month of a wall-clock reading in whole seconds since 1970-01-01
  // 00:00:00 UTC (a reading before that counts as 0), in the proleptic
  // Gregorian calendar.
  static Month of_seconds(std::int64_t seconds) noexcept;

 private:
  std::array<char, 32> bytes_{};
  std::uint8_t size_ = 0;
};

// The wall clock that month_now reads: whole seconds since the Unix epoch.
using WallClock = std::int64_t (*)() noexcept;
// Puts `next` in place of the current wall clock and gives the one it
// replaced; null restores the system clock. For tests that turn the month.
WallClock exchange_wall_clock(WallClock next) noexcept;

// The current UTC month. Never allocates.
Month month_now() noexcept;

// Whether `name` is a month file name: exactly 12 bytes, "-" at byte 4,
// ".json" at bytes 7 to 11, a year from 1 to 9999 in bytes 0 to 3 and a
// month from 1 to 12 in bytes 5 and 6, each read as an unsigned decimal
// whose first digit may be a single "+".
bool recognized_month(std::string_view name) noexcept;

// ---- the ledger's error -----------------------------------------------------

// The class of a ledger error that decides the sentence a failed read
// turns into.
enum class Category : std::uint8_t { InvalidData, TimedOut, PermissionDenied, Other };

struct [[nodiscard]] LedgerError {
  enum class Kind : std::uint8_t {
    // A system call failed; `number` is its errno.
    System,
    // "unsafe usage mode": permission bits are not exactly the required ones.
    UnsafeMode,
    // "unsafe usage object": a symbolic link, or not of the required kind.
    UnsafeObject,
    // "unsafe usage owner": owned by another user than the effective one.
    UnsafeOwner,
    // "usage identity changed": the path no longer names the opened object.
    IdentityChanged,
    // "usage path": the ledger folder path names something other than a
    // folder.
    UsagePath,
    // "usage overflow": a sum of counts would pass 2^64 - 1.
    Overflow,
    // "usage lock busy": the ledger lock was not had in the time allowed.
    LockBusy,
    // "usage counter lock poisoned": the counters' mutex is marked failed.
    Poisoned,
    // "invalid month file": a month file's contents are not the format.
    InvalidFile,
  };
  Kind kind;
  // The errno of System, else 0.
  int number = 0;

  [[nodiscard]] static LedgerError of(Kind kind) noexcept { return LedgerError{kind, 0}; }
  // A failed system call; a link refused by a no-follow open (ELOOP) is
  // UnsafeObject, and a permission failure keeps its errno.
  [[nodiscard]] static LedgerError system(const core::os::Error& e) noexcept;

  Category category() const noexcept;
  std::string message() const;
  friend bool operator==(const LedgerError&, const LedgerError&) = default;
};

// ---- checks of opened ledger objects ----------------------------------------

// Fails with UnsafeObject unless the path (a final link not followed) is a
// folder (`folder`) or a regular file, then with IdentityChanged unless the
// opened descriptor `fd` is the same device and inode.
[[nodiscard]] std::expected<void, LedgerError> verify_identity(const std::filesystem::path& path,
                                                               int fd, bool folder);

// Opens the path read-only without creating it, without following a final
// link and without blocking on a FIFO, runs verify_identity, then fails
// with UnsafeOwner unless the effective user owns it and with UnsafeMode
// unless its permission bits are exactly `bits`. Closed on every failure.
[[nodiscard]] std::expected<core::os::UniqueFd, LedgerError> open_verified(
    const std::filesystem::path& path, bool folder, mode_t bits);

// For a file opened for writing: the path must be a regular file (not a
// link), the same object as `fd`, owned by the effective user, with
// permission bits exactly 0600.
[[nodiscard]] std::expected<void, LedgerError> verify_private_file(
    const std::filesystem::path& path, int fd);

struct StableLock {
  core::os::UniqueFd file;
  // Whether this call created the file.
  bool created = false;
};

// The ledger's ".lock" opened for reading and writing: created exclusively
// with permission bits 0600, or, when it exists, opened without creating;
// either way verify_private_file passes. Permission bits are never changed,
// so a file created under a restrictive file-mode mask is refused.
[[nodiscard]] std::expected<StableLock, LedgerError> open_stable_lock(
    const std::filesystem::path& path);

// ---- the counters' shared state -----------------------------------------------

// Amounts counted in one month, not yet written to the ledger.
struct Pending {
  Month month;
  counts::Counts counts;
};

// Everything the counters' mutex guards.
struct Queue {
  // The engine's totals since the counters were built.
  counts::Counts totals;
  // Oldest first; one entry per month of counting.
  std::vector<Pending> pending;
  // The write-behind thread, once started.
  std::unique_ptr<std::thread> writer;
  // Set when the counters are dropped (or the process exits).
  bool stop = false;
  // Bounds the writer's wait for the ledger lock once stop is set.
  std::optional<std::chrono::steady_clock::time_point> lock_wait_deadline;
  // The ledger can no longer be kept: nothing more is queued.
  bool failed = false;
  // Set by the writer as it ends.
  bool writer_done = false;
  // What answered_by recorded: the first model, whether a later reply named
  // another, and the replies with and without token usage.
  std::string first_model;
  bool other_models = false;
  std::uint64_t replies_with_usage = 0;
  std::uint64_t replies_without_usage = 0;
};

// Shared by the counters and their writer thread.
struct Shared {
  std::mutex mutex;
  // Guarded by mutex.
  Queue queue;
  // Guarded by mutex: a thread failed by an internal fault while holding
  // it; from then on nothing trusts `queue`.
  bool poisoned = false;
  // Wakes the writer's wait for work and its pause between updates: every
  // queued amount and the drop notify it.
  std::condition_variable wake;
};

// The body of the writer thread: writes pending amounts, oldest first, to
// their month files until stopped with nothing left; the first write error
// marks the ledger failed. Between one round of updates and the next it
// pauses 50 ms (amounts merge meanwhile) so that other processes waiting for
// the ledger lock get their turn; once stopped it no longer pauses. Blocks
// signals as every engine background thread.
//
// Whenever the ledger is given up (a write failed, a count overflowed, the
// writer could not start or faulted), one line "velquorin: the usage ledger
// stopped counting: WHY" goes to standard error, once per process; callers
// see no error.
void write_behind(std::filesystem::path folder, std::shared_ptr<Shared> shared);


// What answered_by recorded.
struct Answering {
  // The model named by the first reply, empty before any.
  std::string first_model;
  // A later reply named another model.
  bool other_models = false;
  std::uint64_t replies_with_usage = 0;
  std::uint64_t replies_without_usage = 0;
};

// One engine's usage counters. Thread-safe: every worker of every run, the
// scheduler and the writer thread share one object. Dropping it stops the
// writer and waits for it: at most about 1 s for the ledger lock, then the
// pending amounts are given up. Amounts still pending when the process ends
// by exit() (or interpreter exit) are written within the same bound, by the
// process that built the counters only: a forked child never writes its
// parent's amounts.
class Counters {
 public:
  // Counters without a ledger (none) count in memory only. Nothing is read
  // or started here.
  static std::shared_ptr<Counters> make(std::optional<std::filesystem::path> folder);
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;
  ~Counters();

  // Adds `delta` to the engine totals and queues it for the ledger. An
  // overflow leaves the totals unchanged and marks the ledger failed.
  // Nothing happens once the lock is poisoned. No error reaches the caller.
  void add(const counts::Counts& delta);
  // add of one cache answer.
  void cache_answer();
  // add of a reply's token counts; a reply without usage adds nothing.
  void live_reply(std::optional<core::result::Usage> usage);
  // Records the model that answered a live reply or a stored answer used.
  void answered_by(std::string_view model);
  void answered_by(const core::text::ModelName& model) { answered_by(model.text()); }

  // The once-only start-up check: with a ledger folder, the first caller
  // reads the ledger's current month (concurrent callers wait for it) and
  // keeps the outcome for the life of the counters: a busy shared lock
  // counts as success, any other failure becomes Folder with the failed
  // read's sentence. Without a folder it always succeeds. May block about
  // 1 s on another process's lock.
  [[nodiscard]] std::expected<void, error::Error> check_startup();

  // Counts one request attempt if `step` lets it go. Runs check_startup,
  // then takes the counters' lock (starting the writer thread when amounts
  // are to be queued, reserving room so that counting never allocates) and
  // runs `step()` under it. `step` gives std::expected<T, error::Error>; it
  // must neither wait nor call out, since every worker and the writer wait
  // for this lock meanwhile. When the step succeeds the attempt is counted
  // (requests_sent + 1, and retries + 1 when `is_retry`, in the engine
  // totals and in the pending amounts of the current month) and the step's
  // value is returned once the lock is released. Errors, each counting
  // nothing: the start-up check's Folder error (every call, once it
  // failed); Defect "usage counter lock poisoned"; the step's own error;
  // Defect "request attempt count overflow" (the step's value is dropped).
  template <class Step>
  [[nodiscard]] auto count_attempt(bool is_retry, Step&& step) -> std::invoke_result_t<Step&>;
  // count_attempt with a step that always lets the attempt go.
  [[nodiscard]] std::expected<void, error::Error> count_attempt(bool is_retry) {
    return count_attempt(is_retry, []() -> std::expected<void, error::Error> { return {}; });
  }

  // The engine totals since the counters were built.
  counts::Counts totals() const;
  // What answered_by and live_reply recorded.
  Answering answering() const;
  const std::optional<std::filesystem::path>& folder() const noexcept { return folder_; }

 private:
  struct Token {};

 public:
  Counters(Token, std::optional<std::filesystem::path> folder);

 private:
  // The counters' lock held for one attempt, within count_attempt only.
  class AttemptLock {
   public:
    AttemptLock(AttemptLock&&) noexcept = default;
    AttemptLock& operator=(AttemptLock&&) = delete;
    // Releases the lock; an attempt not counted is not counted.
    ~AttemptLock() = default;
    // Counts the attempt, then releases the lock; an overflow changes
    // nothing. Never allocates and never blocks; once only.
    [[nodiscard]] std::expected<void, error::Error> count(bool is_retry) noexcept;

   private:
    friend class Counters;
    AttemptLock(std::unique_lock<std::mutex> lock, Shared* shared, bool ledger,
                bool writer_failed) noexcept
        : lock_(std::move(lock)), shared_(shared), ledger_(ledger), writer_failed_(writer_failed) {}

    std::unique_lock<std::mutex> lock_;
    Shared* shared_;
    bool ledger_;
    bool writer_failed_;
  };
  // check_startup, then the lock with room reserved for one attempt.
  [[nodiscard]] std::expected<AttemptLock, error::Error> lock_for_attempt();

  enum class Startup : std::uint8_t { NotRun, Passed, Failed };
  // Starts the writer unless it exists or the ledger failed; false when it
  // could not be started. Called with the lock held.
  bool start_writer_locked();
  // add's work under the lock (not poisoned): why the ledger was given up
  // by this delta, or empty.
  std::string_view add_locked(const counts::Counts& delta);

  const std::optional<std::filesystem::path> folder_;
  const std::shared_ptr<Shared> shared_;
  // The process that built the counters: only it stops and joins the
  // writer or writes at exit.
  const process::Id process_;
  std::atomic<Startup> startup_{Startup::NotRun};
  std::mutex startup_mutex_;
  // Guarded by startup_mutex_; set once with Failed.
  std::string startup_message_;
};

template <class Step>
auto Counters::count_attempt(bool is_retry, Step&& step) -> std::invoke_result_t<Step&> {
  std::expected<AttemptLock, error::Error> held = lock_for_attempt();
  if (!held) return std::unexpected(std::move(held.error()));
  std::invoke_result_t<Step&> stepped = step();
  if (!stepped) return stepped;
  if (auto counted = held->count(is_retry); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  return stepped;
}

}  // namespace velquorin::engine::usage
