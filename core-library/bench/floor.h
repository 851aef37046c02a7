// What the benchmarks' floors share: a throwaway folder, and the bare
// SQLite statements that store one answer row the way the answer store
// does (the same settings, tables and upsert).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velquorin::bench {

// A fresh folder under the temporary folder, removed with everything in it.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vq-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kFloorSchema =
    "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON; "
    "PRAGMA auto_vacuum = INCREMENTAL;"
    "CREATE TABLE states (id INTEGER PRIMARY KEY, sha256 BLOB NOT NULL UNIQUE, "
    "state TEXT NOT NULL);"
    "CREATE TABLE answers (id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE, url TEXT NOT NULL, "
    "model TEXT NOT NULL, state INTEGER NOT NULL REFERENCES states(id), question TEXT NOT NULL, "
    "answer TEXT NOT NULL, answered_by TEXT NOT NULL, input_tokens INTEGER, output_tokens "
    "INTEGER, taken_at INTEGER NOT NULL, origin TEXT NOT NULL);";

inline constexpr const char* kFloorInsertState =
    "INSERT OR IGNORE INTO states (sha256, state) VALUES (?1, ?2)";
inline constexpr const char* kFloorSelectState = "SELECT id FROM states WHERE sha256 = ?1";
inline constexpr const char* kFloorUpsertAnswer =
    "INSERT INTO answers (key, url, model, state, question, answer, answered_by, "
    "input_tokens, output_tokens, taken_at, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11) ON CONFLICT(key) DO UPDATE SET url = excluded.url, model = "
    "excluded.model, state = excluded.state, question = excluded.question, answer = "
    "excluded.answer, answered_by = excluded.answered_by, input_tokens = "
    "excluded.input_tokens, output_tokens = excluded.output_tokens, taken_at = "
    "excluded.taken_at, origin = excluded.origin";

}  // namespace velquorin::bench
