// The answer store: the raw answer texts of questions already asked, keyed
// by their 32-byte question keys, in one answer folder. The folder holds the
// SQLite database "velquorin.sqlite" (read and written) or the JSON-lines
// file "velquorin.jsonl" (read only: replayed from memory, or imported into
// a new database the first time the folder is written).
//
// A Store is one folder opened for one pipeline run and used by that run's
// scheduler thread only. Its database connection is opened lazily, so a run
// that only reads from a folder holding neither file creates nothing. Every
// busy or locked database step is retried for up to 30 s. A lookup waits
// through the call's stop handle, so a cancel or a passed deadline ends the
// wait within one slice of the handle's wait; a write of answers in hand
// waits on for up to 5 s after the call stops, since they were paid for.
// Inside a transaction no wait runs the caller's interrupt check.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pack.h"
#include "core/result.h"
#include "engine/cancel.h"
#include "engine/clock.h"
#include "engine/error.h"

struct sqlite3;

namespace velquorin::engine::store {

namespace fixture {
class Replayed;
}
class BusyWaits;
namespace probe {
class Probe;
}

// How a run uses its folder. Only the difference between ReplayOnly and the
// rest matters inside the store; the scheduler decides what it looks up.
enum class Mode : std::uint8_t {
  // Read only: nothing is ever created, written or probed.
  ReplayOnly = 0,
  // Answers are recorded, nothing is looked up.
  RecordOnly = 1,
  // A cache: asks are looked up and live answers recorded.
  RecordAndReplay = 2,
  // A cache that is written but not read.
  RecordWithoutReplay = 3,
};

// The database's file name inside an answer folder.
inline constexpr std::string_view kDatabaseName = "velquorin.sqlite";

// One stored answer as a lookup gives it.
struct Found {
  // The question's raw answer JSON as the backend gave it.
  std::string answer;
  // The model version the reply named.
  std::string answered_by;
  // Input and output tokens, present only when both are known.
  std::optional<core::result::Usage> tokens;
  friend bool operator==(const Found&, const Found&) = default;
};

// One answer to write. Every text is borrowed for the call.
struct AnswerRow {
  core::pack::QuestionKey key;
  // The backend's canonical base address.
  std::string_view url;
  // The model name as configured (plain, not JSON-quoted).
  std::string_view model;
  // The request state the question was asked in (its text and digest).
  const core::pack::State* state;
  // The wire question JSON.
  std::string_view question;
  // The raw answer JSON.
  std::string_view answer;
  std::string_view answered_by;
  // The answer's share of the reply's tokens; a count above the largest
  // signed 64-bit value is stored as unknown.
  std::optional<core::pack::Tokens> tokens;
  // Whole seconds since the Unix epoch when the reply arrived.
  std::int64_t taken_at = 0;
  // Where the answer came from: "live" for answers of replies.
  std::string_view origin;
};

// One answer folder opened for one run. Move-only; not thread-safe: only the
// run's scheduler thread uses it (the probe it hands out runs elsewhere and
// never touches the connection), and the statements it keeps prepared belong
// to that one connection. Dropping it closes the connection.
class Store {
 public:
  using Found = store::Found;
  using Row = AnswerRow;

  // Opens `folder` (made absolute against the working folder) in `mode`.
  // `private_folder` marks the engine's default cache folder, whose
  // permission bits must be exactly 0700. `replayed` is the engine's replay
  // data of the folder, read once per engine; in ReplayOnly mode a folder
  // holding only "velquorin.jsonl" is read here when none is passed, and in
  // the other modes it is dropped.
  //
  // Fails with RecordingNamesFile (the folder is a regular file),
  // ReplayHoldsBoth (a replay folder holding both files), ReplayUnfinished
  // (a replay database with a hot journal), CacheNotPrivate, Folder (an
  // existing folder not owned by the effective user, or writable by other
  // users), the JSON-lines reader's failures, or RecordingNotWritten.
  [[nodiscard]] static std::expected<Store, error::Error> open(
      const std::filesystem::path& folder, Mode mode, bool private_folder,
      std::shared_ptr<const fixture::Replayed> replayed = nullptr);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The folder check for the run's first request: none in ReplayOnly mode,
  // else a probe of a copy of the folder and the private flag.
  std::optional<probe::Probe> probe() const;

  // One answer or nothing per key, in the order of the keys (a key given
  // twice is answered twice); no partial result on failure. In the writable
  // modes a folder holding neither file is answered from nothing and left
  // untouched; otherwise the first lookup connects (creating and importing
  // a new database). At most 500 keys go into one query.
  [[nodiscard]] std::expected<std::vector<std::optional<Found>>, error::Error> lookup(
      std::span<const core::pack::QuestionKey> keys, const Cancel& stop);

  // Writes `rows` in one transaction (a later row with a key already stored
  // replaces every column of it). Nothing is written in ReplayOnly mode or
  // with no rows. The rows are answers already received: a busy database is
  // waited for even after `stop` reports a stop, for up to 5 s from then
  // (RecordingNotWritten after), so a stopped call keeps what it paid for.
  // On failure the database is as it was before the call and no
  // transaction is left open.
  [[nodiscard]] std::expected<void, error::Error> write(std::span<const AnswerRow> rows,
                                                        const Cancel& stop);

  // The row of one live answer, borrowing every text and the state, which
  // must outlive the write; a time past the signed 64-bit range is capped.
  static AnswerRow row(const core::pack::QuestionKey& key, std::string_view url,
                       std::string_view model, const core::pack::SharedState& state,
                       std::string_view question, std::string_view answer,
                       std::string_view answered_by, const std::optional<core::pack::Tokens>& tokens,
                       std::uint64_t taken_at, std::string_view origin) noexcept;

  Mode mode() const noexcept { return mode_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  // The longest time one database step keeps retrying a busy or locked
  // database: 30 s; tests shorten it.
  void set_busy_wait_limit(clock::Duration limit) noexcept { busy_limit_ = limit; }
  // How many chunk queries this store's lookups have run (a retried chunk
  // counts once), for tests and diagnostics.
  std::uint64_t lookup_queries() const noexcept { return lookup_queries_; }

  // The connection's owner; defined where SQLite is included.
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  using Connection = std::unique_ptr<sqlite3, Close>;

 private:
  Store(std::filesystem::path folder, Mode mode, bool private_folder);

  [[nodiscard]] std::expected<void, error::Error> connect(BusyWaits& waits);

  // The statements prepared once per connection; defined where SQLite is
  // included.
  struct Statements;

  std::filesystem::path folder_;
  clock::Duration busy_limit_;
  Connection db_;
  // Made with the first lookup or write of a connection; every kept
  // statement is reset when a call is done with it, so no read transaction
  // or borrowed text outlives the call. Declared after db_: finalized first.
  std::unique_ptr<Statements> statements_;
  std::shared_ptr<const fixture::Replayed> replayed_;
  std::uint64_t lookup_queries_ = 0;
  bool private_;
  Mode mode_;
};

}  // namespace velquorin::engine::store
