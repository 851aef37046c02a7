// The read-only JSON-lines answer file "velquorin.jsonl": request states
// first, then the answers asked in them, one JSON object per line. The
// system never writes it; it is replayed from memory by a replay-only
// folder, or imported once into a folder's new database.
//
// Every reading checks the whole file: each state must match its digest,
// each answer must name an earlier state, and each answer's key must be the
// key of its own question, so a damaged or hand-edited file is refused
// instead of answering questions it was never asked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/pack.h"
#include "engine/error.h"
#include "engine/store.h"

namespace velquorin::engine::store::fixture {

// The file's name inside an answer folder.
inline constexpr std::string_view kFileName = "velquorin.jsonl";

// A state line: exactly the members "sha256" and "state".
struct StateLine {
  std::string sha256;
  std::string state;
  friend bool operator==(const StateLine&, const StateLine&) = default;
};

// An answer line with all its members; the token counts are absent when the
// line has no such member or holds null.
struct Answer {
  std::string key;
  std::string url;
  std::string model;
  // The "sha256" of the state line it was asked in.
  std::string state;
  std::string question;
  std::string answer;
  std::string answered_by;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::int64_t taken_at = 0;
  std::string origin;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// A whole file: states by digest hex, answers by key hex, both in byte order
// of the hex texts (the import walks them in that order). A later line with
// the same digest or key replaces the earlier one.
struct Entries {
  std::map<std::string, std::string> states;
  std::map<std::string, Answer> answers;
};

// Reads and checks the file at `path` (a final symbolic link is not
// followed). Fails with RecordingNotWritten when the file cannot be read or
// is not UTF-8, and with MalformedEntryIn ("velquorin.jsonl", "line N
// <problem>") at the first line it refuses; nothing is used then.
[[nodiscard]] std::expected<Entries, error::Error> read(const std::filesystem::path& path);

// The answers of one file by their 32-byte keys. Built once, then only read:
// safe to share between threads and stores.
class Replayed {
 public:
  // fixture::read, keeping of each answer only what a lookup gives.
  [[nodiscard]] static std::expected<Replayed, error::Error> read(
      const std::filesystem::path& path);

  // The replay data of a folder that holds "velquorin.jsonl" and no
  // database: null when the folder is not a directory, or the file is
  // missing or cannot be examined, or a database is present (the store's
  // open then examines the folder and reports what it finds). Fails with the
  // read's failure, or the folder check's refusal of a folder that is not
  // the caller's alone.
  [[nodiscard]] static std::expected<std::shared_ptr<const Replayed>, error::Error> of(
      const std::filesystem::path& folder);

  // A copy of the stored answer for `key`, or nothing.
  std::optional<Found> get(const core::pack::QuestionKey& key) const;
  std::size_t size() const noexcept { return answers_.size(); }

 private:
  struct KeyHash {
    // The key is a SHA-256: any eight of its bytes are already well spread.
    std::size_t operator()(const core::pack::QuestionKey::Bytes& k) const noexcept;
  };
  std::unordered_map<core::pack::QuestionKey::Bytes, Found, KeyHash> answers_;
};

}  // namespace velquorin::engine::store::fixture
