// The answer store over SQLite: opening by mode, the lazy connection with
// its settings and initialisation, busy waits through the stop handle,
// keyed lookups in chunks and batch writes in one transaction.
//
// SQLite is always handed an absolute path that begins with "/": the
// library on this system treats a name beginning "file:" as a URI whatever
// the open flags say, and its process-wide URI setting is shared with the
// host interpreter, so it is never changed.
#include "engine/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/os.h"
#include "engine/store/fixture.h"
#include "engine/store/folder.h"
#include "engine/store/probe.h"

namespace velquorin::engine::store {

namespace {
constexpr auto kInHandAfterStop = std::chrono::seconds(5);
}  // namespace

// How a busy step waits between its tries; one per lookup or write, used
// by one thread.
//
// A lookup, and the set-up of a connection, waits through the call's stop:
// a stopped call or a passed deadline ends the wait with the stop's error.
// Inside a transaction only the token is tested: the caller's interrupt
// check (the host) must never run while BEGIN IMMEDIATE holds the database
// against every other connection and process. A write of answers already
// received waits on whatever the stop says, for at most 5 s from the moment
// it first sees the call stopped: a run writes the replies it was paid for
// after a cancel, a passed deadline or a dropped stream, and two runs
// sharing a folder meet each other's locks all the time. Past those 5 s it
// fails as a step past its limit does.
class BusyWaits {
 public:
  static BusyWaits stoppable(const Cancel& stop) { return BusyWaits(stop, false); }
  static BusyWaits answers_in_hand(const Cancel& stop) { return BusyWaits(stop, true); }

  const clock::Clock& clock() const noexcept { return stop_.token().clock(); }

  // Marks the waits made while a transaction is open (the body and the
  // commit), until the guard ends.
  class Held {
   public:
    explicit Held(BusyWaits& waits) : waits_(waits), was_(waits.held_) { waits.held_ = true; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { waits_.held_ = was_; }

   private:
    BusyWaits& waits_;
    bool was_;
  };

  // Sleeps `d` between two tries, or fails as the rules above say.
  [[nodiscard]] std::expected<void, error::Error> wait(clock::Duration d) {
    if (!in_hand_) return held_ ? stop_.wait_without_check(d) : stop_.wait(d);
    if (!stop_.remaining_without_check()) {
      const clock::Instant now = clock().now();
      if (!stopped_at_) stopped_at_ = now;
      if (clock::until(*stopped_at_, now) >= kInHandAfterStop) {
        return std::unexpected(error::RecordingNotWritten{});
      }
    }
    for (clock::Duration left = d; left > clock::Duration::zero(); left -= kWaitSlice) {
      clock().sleep_for(std::min(left, kWaitSlice));
    }
    return {};
  }

 private:
  BusyWaits(const Cancel& stop, bool in_hand) : stop_(stop), in_hand_(in_hand) {}

  const Cancel& stop_;
  const bool in_hand_;
  bool held_ = false;
  // In-hand waits only: when the call was first seen stopped.
  std::optional<clock::Instant> stopped_at_;
};

namespace {

// A failure of one database operation: SQLite's extended result code, or
// kNotSqlite for a failure of our own (a row that cannot be read, an entry
// that cannot be converted).
constexpr int kNotSqlite = -1;
template <class T = void>
using Sql = std::expected<T, int>;

constexpr std::size_t kChunk = 500;
constexpr auto kFirstDelay = std::chrono::milliseconds(2);
constexpr auto kLongestDelay = std::chrono::milliseconds(100);
constexpr auto kBusyLimit = std::chrono::seconds(30);
constexpr std::int64_t kLargestSigned = std::numeric_limits<std::int64_t>::max();

constexpr const char* kSettings =
    "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS states (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  sha256 BLOB NOT NULL UNIQUE,\n"
    "  state TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS answers (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  key BLOB NOT NULL UNIQUE,\n"
    "  url TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  state INTEGER NOT NULL REFERENCES states(id),\n"
    "  question TEXT NOT NULL,\n"
    "  answer TEXT NOT NULL,\n"
    "  answered_by TEXT NOT NULL,\n"
    "  input_tokens INTEGER,\n"
    "  output_tokens INTEGER,\n"
    "  taken_at INTEGER NOT NULL,\n"
    "  origin TEXT NOT NULL\n"
    ");\n"
    "PRAGMA user_version = 1;";

constexpr std::string_view kInsertState =
    "INSERT OR IGNORE INTO states (sha256, state) VALUES (?1, ?2)";
constexpr std::string_view kSelectState = "SELECT id FROM states WHERE sha256 = ?1";
constexpr std::string_view kAnswerColumns =
    "INTO answers (key, url, model, state, question, answer, answered_by, input_tokens, "
    "output_tokens, taken_at, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kUpsertTail =
    " ON CONFLICT(key) DO UPDATE SET url = excluded.url, model = excluded.model, "
    "state = excluded.state, question = excluded.question, answer = excluded.answer, "
    "answered_by = excluded.answered_by, input_tokens = excluded.input_tokens, "
    "output_tokens = excluded.output_tokens, taken_at = excluded.taken_at, "
    "origin = excluded.origin";
constexpr std::string_view kLookupHead =
    "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key IN (";

struct Finalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// `flags` takes SQLITE_PREPARE_PERSISTENT for a statement kept for the
// connection's life.
[[nodiscard]] Sql<Statement> prepare(sqlite3* db, std::string_view sql, unsigned flags = 0) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
  Statement s(raw);
  if (rc != SQLITE_OK) return std::unexpected(rc);
  if (!s) return std::unexpected(kNotSqlite);
  return s;
}

[[nodiscard]] Sql<> exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(rc);
  return {};
}

[[nodiscard]] Sql<> checked(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(rc);
  return {};
}

[[nodiscard]] Sql<> bind_text(sqlite3_stmt* s, int i, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(SQLITE_TOOBIG);
  }
  return checked(
      sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
}

[[nodiscard]] Sql<> bind_blob(sqlite3_stmt* s, int i, std::span<const std::uint8_t> bytes) {
  return checked(
      sqlite3_bind_blob(s, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC));
}

// A count as stored: the integer when it fits a signed 64-bit column, NULL
// otherwise (or when unknown).
[[nodiscard]] Sql<> bind_count(sqlite3_stmt* s, int i, std::optional<std::uint64_t> count) {
  if (count && *count <= static_cast<std::uint64_t>(kLargestSigned)) {
    return checked(sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(*count)));
  }
  return checked(sqlite3_bind_null(s, i));
}

// Ends a call's use of a kept statement however the call leaves: the reset
// ends the statement's read transaction, so a later call sees what other
// connections wrote since, and the bindings borrowed from the call's texts
// are dropped.
class Reused {
 public:
  explicit Reused(sqlite3_stmt* s) noexcept : s_(s) {}
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;
  ~Reused() {
    if (s_ == nullptr) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

// Runs a statement that gives no row, and makes it ready to run again.
[[nodiscard]] Sql<> run(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return std::unexpected(rc);
  return {};
}

// The one integer of a statement's one row.
[[nodiscard]] Sql<std::int64_t> single_integer(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(s);
    return std::unexpected(rc == SQLITE_DONE ? kNotSqlite : rc);
  }
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) {
    sqlite3_reset(s);
    return std::unexpected(kNotSqlite);
  }
  const std::int64_t v = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return v;
}

[[nodiscard]] error::Error failure_of(int code) {
  if (code == SQLITE_READONLY_ROLLBACK) return error::ReplayUnfinished{};
  return error::RecordingNotWritten{};
}

bool busy(int code) noexcept {
  const int primary = code & 0xff;
  return code != kNotSqlite && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

// One database step, retried while SQLite reports the database busy or
// locked (its own busy handler is off), for at most `limit` from the step's
// start, waiting 2, 4, 8, ... up to 100 ms between tries as `waits` says.
template <class Op>
[[nodiscard]] auto waiting(clock::Duration limit, BusyWaits& waits, Op&& op)
    -> std::expected<typename std::invoke_result_t<Op&>::value_type, error::Error> {
  const clock::Clock& clock = waits.clock();
  const clock::Instant start = clock.now();
  clock::Duration delay = kFirstDelay;
  while (true) {
    auto result = op();
    if (result) {
      if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        return {};
      } else {
        return std::move(*result);
      }
    }
    const int code = result.error();
    if (!busy(code)) return std::unexpected(failure_of(code));
    const clock::Duration elapsed = clock::until(start, clock.now());
    if (elapsed >= limit) return std::unexpected(error::RecordingNotWritten{});
    if (auto waited = waits.wait(std::min(delay, limit - elapsed)); !waited) {
      return std::unexpected(std::move(waited.error()));
    }
    delay = std::min<clock::Duration>(delay * 2, kLongestDelay);
  }
}

// BEGIN IMMEDIATE, the body, COMMIT; on any failure a transaction still
// open is rolled back, so the database is as it was.
template <class Body>
[[nodiscard]] std::expected<void, error::Error> transaction(sqlite3* db, clock::Duration limit,
                                                            BusyWaits& waits, Body&& body) {
  auto begun = waiting(limit, waits, [&] { return exec(db, "BEGIN IMMEDIATE"); });
  if (!begun) return begun;
  const BusyWaits::Held held(waits);
  std::expected<void, error::Error> done = body();
  if (done) done = waiting(limit, waits, [&] { return exec(db, "COMMIT"); });
  if (!done && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return done;
}

// Opens the database in `folder`. SQLite's no-follow flag refuses a link
// anywhere in the name, so it gets the folder's resolved path: links on the
// way to the folder are followed, as for every other use of the folder, and
// only a database that is itself a link is refused.
[[nodiscard]] std::expected<Store::Connection, error::Error> open_database(
    const std::filesystem::path& folder, int flags) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(error::RecordingNotWritten{});
  const std::filesystem::path file = resolved / kDatabaseName;
  const std::string& name = file.native();
  // Never a URI, never a name cut short at a zero byte.
  if (name.empty() || name.front() != '/' || name.find('\0') != std::string::npos) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr);
  Store::Connection db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(failure_of(raw != nullptr ? sqlite3_extended_errcode(raw) : rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 0) != SQLITE_OK) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  return db;
}

// The JSON-lines entries copied into a new database, in the order of their
// hex texts; every statement is idempotent, so a retry starts over.
[[nodiscard]] Sql<> import(sqlite3* db, const fixture::Entries& entries) {
  auto insert_state = prepare(db, kInsertState);
  if (!insert_state) return std::unexpected(insert_state.error());
  auto select_state = prepare(db, kSelectState);
  if (!select_state) return std::unexpected(select_state.error());
  const std::string insert_answer_sql = "INSERT OR IGNORE " + std::string(kAnswerColumns);
  auto insert_answer = prepare(db, insert_answer_sql);
  if (!insert_answer) return std::unexpected(insert_answer.error());

  std::unordered_map<std::string_view, std::int64_t> ids;
  for (const auto& [hex, text] : entries.states) {
    const auto digest = core::pack::QuestionKey::parse(hex);
    if (!digest) return std::unexpected(kNotSqlite);
    sqlite3_stmt* ins = insert_state->get();
    if (auto r = bind_blob(ins, 1, digest->bytes()); !r) return r;
    if (auto r = bind_text(ins, 2, text); !r) return r;
    if (auto r = run(ins); !r) return r;
    sqlite3_stmt* sel = select_state->get();
    if (auto r = bind_blob(sel, 1, digest->bytes()); !r) return r;
    auto id = single_integer(sel);
    if (!id) return std::unexpected(id.error());
    ids[hex] = *id;
  }
  for (const auto& [hex, a] : entries.answers) {
    const auto key = core::pack::QuestionKey::parse(hex);
    const auto id = ids.find(a.state);
    if (!key || id == ids.end()) return std::unexpected(kNotSqlite);
    sqlite3_stmt* s = insert_answer->get();
    Sql<> bound = bind_blob(s, 1, key->bytes());
    if (bound) bound = bind_text(s, 2, a.url);
    if (bound) bound = bind_text(s, 3, a.model);
    if (bound) bound = checked(sqlite3_bind_int64(s, 4, id->second));
    if (bound) bound = bind_text(s, 5, a.question);
    if (bound) bound = bind_text(s, 6, a.answer);
    if (bound) bound = bind_text(s, 7, a.answered_by);
    if (bound) bound = bind_count(s, 8, a.input_tokens);
    if (bound) bound = bind_count(s, 9, a.output_tokens);
    if (bound) bound = checked(sqlite3_bind_int64(s, 10, a.taken_at));
    if (bound) bound = bind_text(s, 11, a.origin);
    if (!bound) return bound;
    if (auto r = run(s); !r) return r;
  }
  return {};
}

// The three statements of a batch write, kept for the connection's life.
struct Writer {
  Statement insert_state;
  Statement select_state;
  Statement upsert_answer;

  [[nodiscard]] static Sql<Writer> make(sqlite3* db) {
    static const std::string kUpsert =
        "INSERT " + std::string(kAnswerColumns) + std::string(kUpsertTail);
    auto a = prepare(db, kInsertState, SQLITE_PREPARE_PERSISTENT);
    if (!a) return std::unexpected(a.error());
    auto b = prepare(db, kSelectState, SQLITE_PREPARE_PERSISTENT);
    if (!b) return std::unexpected(b.error());
    auto c = prepare(db, kUpsert, SQLITE_PREPARE_PERSISTENT);
    if (!c) return std::unexpected(c.error());
    return Writer{std::move(*a), std::move(*b), std::move(*c)};
  }

  [[nodiscard]] Sql<> row(const AnswerRow& r) {
    const auto& digest = r.state->digest();
    sqlite3_stmt* ins = insert_state.get();
    if (auto b = bind_blob(ins, 1, digest); !b) return b;
    if (auto b = bind_text(ins, 2, r.state->text()); !b) return b;
    if (auto b = run(ins); !b) return b;
    sqlite3_stmt* sel = select_state.get();
    if (auto b = bind_blob(sel, 1, digest); !b) return b;
    auto id = single_integer(sel);
    if (!id) return std::unexpected(id.error());

    sqlite3_stmt* s = upsert_answer.get();
    std::optional<std::uint64_t> in, out;
    if (r.tokens) {
      in = r.tokens->input_tokens;
      out = r.tokens->output_tokens;
    }
    Sql<> bound = bind_blob(s, 1, r.key.bytes());
    if (bound) bound = bind_text(s, 2, r.url);
    if (bound) bound = bind_text(s, 3, r.model);
    if (bound) bound = checked(sqlite3_bind_int64(s, 4, *id));
    if (bound) bound = bind_text(s, 5, r.question);
    if (bound) bound = bind_text(s, 6, r.answer);
    if (bound) bound = bind_text(s, 7, r.answered_by);
    if (bound) bound = bind_count(s, 8, in);
    if (bound) bound = bind_count(s, 9, out);
    if (bound) bound = checked(sqlite3_bind_int64(s, 10, r.taken_at));
    if (bound) bound = bind_text(s, 11, r.origin);
    if (!bound) return bound;
    return run(s);
  }
};

std::optional<std::string> text_column(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// A token column: NULL is unknown; anything but an integer is unreadable.
std::optional<std::optional<std::int64_t>> count_column(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      return std::optional<std::int64_t>();
    case SQLITE_INTEGER:
      return std::optional<std::int64_t>(sqlite3_column_int64(s, i));
    default:
      return std::nullopt;
  }
}

struct KeyHash {
  std::size_t operator()(const core::pack::QuestionKey::Bytes& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};
using FoundMap = std::unordered_map<core::pack::QuestionKey::Bytes, Found, KeyHash>;

// One result row of the lookup query into `into`.
[[nodiscard]] Sql<> found(sqlite3_stmt* s, FoundMap& into) {
  const auto input = count_column(s, 3);
  const auto output = count_column(s, 4);
  auto answer = text_column(s, 1);
  auto answered_by = text_column(s, 2);
  if (!input || !output || !answer || !answered_by) return std::unexpected(kNotSqlite);
  if (sqlite3_column_type(s, 0) != SQLITE_BLOB) return std::unexpected(kNotSqlite);
  core::pack::QuestionKey::Bytes key;
  if (sqlite3_column_bytes(s, 0) != static_cast<int>(key.size())) {
    return std::unexpected(kNotSqlite);
  }
  std::memcpy(key.data(), sqlite3_column_blob(s, 0), key.size());
  Found f{std::move(*answer), std::move(*answered_by), std::nullopt};
  if (*input && *output && **input >= 0 && **output >= 0) {
    f.tokens = core::result::Usage{static_cast<std::uint64_t>(**input),
                                   static_cast<std::uint64_t>(**output)};
  }
  into.insert_or_assign(key, std::move(f));
  return {};
}

// The lookup query of `count` keys, prepared to be kept.
[[nodiscard]] Sql<Statement> prepare_lookup(sqlite3* db, std::size_t count) {
  std::string sql;
  sql.reserve(kLookupHead.size() + count * 2 + 1);
  sql += kLookupHead;
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return prepare(db, sql, SQLITE_PREPARE_PERSISTENT);
}

// One chunk of keys read whole through `s`, the lookup query of their count.
[[nodiscard]] Sql<> lookup_chunk(sqlite3_stmt* s, std::span<const core::pack::QuestionKey> keys,
                                 FoundMap& into) {
  const Reused reused(s);
  if (sqlite3_bind_parameter_count(s) != static_cast<int>(keys.size())) {
    return std::unexpected(kNotSqlite);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto b = bind_blob(s, static_cast<int>(i + 1), keys[i].bytes()); !b) return b;
  }
  FoundMap rows;
  while (true) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(rc);
    if (auto r = found(s, rows); !r) return r;
  }
  // Only a whole chunk counts: a retried chunk adds nothing twice.
  for (auto& [k, f] : rows) into.insert_or_assign(k, std::move(f));
  return {};
}

}  // namespace

// A run asks with one key count per record (or whole chunks), so the lookup
// query of a whole chunk and that of the last other count are kept.
struct Store::Statements {
  Statement whole_chunk;
  Statement other;
  std::size_t other_count = 0;
  std::optional<Writer> writer;

  [[nodiscard]] Sql<sqlite3_stmt*> lookup(sqlite3* db, std::size_t count) {
    Statement& slot = count == kChunk ? whole_chunk : other;
    if (!slot || (count != kChunk && other_count != count)) {
      slot.reset();
      auto made = prepare_lookup(db, count);
      if (!made) return std::unexpected(made.error());
      slot = std::move(*made);
      if (count != kChunk) other_count = count;
    }
    return slot.get();
  }

  [[nodiscard]] Sql<Writer*> write(sqlite3* db) {
    if (!writer) {
      auto made = Writer::make(db);
      if (!made) return std::unexpected(made.error());
      writer = std::move(*made);
    }
    return &*writer;
  }
};

void Store::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Store::Store(std::filesystem::path folder, Mode mode, bool private_folder)
    : folder_(std::move(folder)), busy_limit_(kBusyLimit), private_(private_folder), mode_(mode) {}

Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::expected<Store, error::Error> Store::open(const std::filesystem::path& given, Mode mode,
                                               bool private_folder,
                                               std::shared_ptr<const fixture::Replayed> replayed) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(given, ec);
  if (ec || folder.native().find('\0') != std::string::npos) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  if (const auto status = core::os::follow_status(folder); status && S_ISREG(status->st_mode)) {
    return std::unexpected(error::RecordingNamesFile{});
  }
  Store store(std::move(folder), mode, private_folder);

  if (mode != Mode::ReplayOnly) {
    // The folder is created when the store first connects.
    auto checked = folder::check(store.folder_, private_folder);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return store;
  }

  const auto database = folder::exists(store.folder_ / kDatabaseName);
  if (!database) return std::unexpected(database.error());
  const auto lines = folder::exists(store.folder_ / fixture::kFileName);
  if (!lines) return std::unexpected(lines.error());
  if (!*database && !*lines) return store;
  if (auto checked = folder::check(store.folder_, private_folder); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (*database && *lines) return std::unexpected(error::ReplayHoldsBoth{});
  if (*lines) {
    if (!replayed) {
      auto read = fixture::Replayed::read(store.folder_ / fixture::kFileName);
      if (!read) return std::unexpected(std::move(read.error()));
      replayed = std::make_shared<const fixture::Replayed>(std::move(*read));
    }
    store.replayed_ = std::move(replayed);
    return store;
  }
  auto db = open_database(store.folder_, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(std::move(db.error()));
  store.db_ = std::move(*db);
  return store;
}

AnswerRow Store::row(const core::pack::QuestionKey& key, std::string_view url,
                     std::string_view model, const core::pack::SharedState& state,
                     std::string_view question, std::string_view answer,
                     std::string_view answered_by, const std::optional<core::pack::Tokens>& tokens,
                     std::uint64_t taken_at, std::string_view origin) noexcept {
  return AnswerRow{key,
                   url,
                   model,
                   state.get(),
                   question,
                   answer,
                   answered_by,
                   tokens,
                   static_cast<std::int64_t>(
                       std::min<std::uint64_t>(taken_at, static_cast<std::uint64_t>(kLargestSigned))),
                   origin};
}

std::optional<probe::Probe> Store::probe() const {
  if (mode_ == Mode::ReplayOnly) return std::nullopt;
  return probe::Probe(folder_, private_);
}

std::expected<void, error::Error> Store::connect(BusyWaits& waits) {
  if (auto made = folder::make(folder_, private_); !made) return made;
  const std::filesystem::path file = folder_ / kDatabaseName;
  if (auto created = core::os::create_exclusive(file, 0600);
      !created && created.error().number != EEXIST) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  auto opened = open_database(folder_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3* db = opened->get();

  if (auto set = waiting(busy_limit_, waits, [&] { return exec(db, kSettings); }); !set) {
    return set;
  }
  auto version = waiting(busy_limit_, waits, [&]() -> Sql<std::int64_t> {
    auto s = prepare(db, "PRAGMA user_version");
    if (!s) return std::unexpected(s.error());
    return single_integer(s->get());
  });
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version == 0) {
    std::optional<fixture::Entries> entries;
    const std::filesystem::path lines = folder_ / fixture::kFileName;
    auto present = folder::exists(lines);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) {
      auto read = fixture::read(lines);
      if (!read) return std::unexpected(std::move(read.error()));
      entries = std::move(*read);
    }
    if (auto vacuum = waiting(busy_limit_, waits,
                              [&] { return exec(db, "PRAGMA auto_vacuum = INCREMENTAL"); });
        !vacuum) {
      return vacuum;
    }
    auto initialised = transaction(db, busy_limit_, waits, [&]() -> std::expected<void, error::Error> {
      auto schema = waiting(busy_limit_, waits, [&] { return exec(db, kSchema); });
      if (!schema || !entries) return schema;
      return waiting(busy_limit_, waits, [&] { return import(db, *entries); });
    });
    if (!initialised) return initialised;
  } else if (*version != 1) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  db_ = std::move(*opened);
  return {};
}

std::expected<std::vector<std::optional<Found>>, error::Error> Store::lookup(
    std::span<const core::pack::QuestionKey> keys, const Cancel& stop) {
  std::vector<std::optional<Found>> result;
  if (keys.empty()) return result;
  if (!db_ && mode_ != Mode::ReplayOnly) {
    auto database = folder::exists(folder_ / kDatabaseName);
    if (!database) return std::unexpected(std::move(database.error()));
    bool present = *database;
    if (!present) {
      auto lines = folder::exists(folder_ / fixture::kFileName);
      if (!lines) return std::unexpected(std::move(lines.error()));
      present = *lines;
    }
    if (present) {
      BusyWaits waits = BusyWaits::stoppable(stop);
      if (auto connected = connect(waits); !connected) {
        return std::unexpected(std::move(connected.error()));
      }
    }
  }
  result.reserve(keys.size());
  if (replayed_) {
    for (const auto& key : keys) result.push_back(replayed_->get(key));
    return result;
  }
  if (!db_) {
    result.resize(keys.size());
    return result;
  }
  FoundMap map;
  map.reserve(keys.size());
  sqlite3* db = db_.get();
  if (!statements_) statements_ = std::make_unique<Statements>();
  for (std::size_t at = 0; at < keys.size(); at += kChunk) {
    const auto chunk = keys.subspan(at, std::min(kChunk, keys.size() - at));
    BusyWaits waits = BusyWaits::stoppable(stop);
    auto read = waiting(busy_limit_, waits, [&]() -> Sql<> {
      auto s = statements_->lookup(db, chunk.size());
      if (!s) return std::unexpected(s.error());
      return lookup_chunk(*s, chunk, map);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    ++lookup_queries_;
  }
  for (const auto& key : keys) {
    const auto it = map.find(key.bytes());
    if (it == map.end()) {
      result.emplace_back();
    } else {
      result.emplace_back(it->second);
    }
  }
  return result;
}

std::expected<void, error::Error> Store::write(std::span<const AnswerRow> rows,
                                               const Cancel& stop) {
  if (rows.empty() || mode_ == Mode::ReplayOnly) return {};
  BusyWaits waits = BusyWaits::answers_in_hand(stop);
  if (!db_) {
    if (auto connected = connect(waits); !connected) return connected;
  }
  sqlite3* db = db_.get();
  if (!statements_) statements_ = std::make_unique<Statements>();
  return transaction(db, busy_limit_, waits, [&] {
    return waiting(busy_limit_, waits, [&]() -> Sql<> {
      auto writer = statements_->write(db);
      if (!writer) return std::unexpected(writer.error());
      const Reused insert_state((*writer)->insert_state.get());
      const Reused select_state((*writer)->select_state.get());
      const Reused upsert_answer((*writer)->upsert_answer.get());
      for (const AnswerRow& r : rows) {
        if (auto done = (*writer)->row(r); !done) return done;
      }
      return {};
    });
  });
}

}  // namespace velquorin::engine::store
