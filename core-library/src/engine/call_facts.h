// What one call did while it runs: requests sent, live replies and their
// token counts, answers from the answer store, finished records, the first
// answering model and the elapsed time. Every thread of the call adds to it;
// the public door reads it by snapshot, also when the call failed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/clock.h"

namespace velquorin::engine::call_facts {

// A reply's token usage, or the call's sums of them.
using Tokens = core::result::Usage;

struct State {
  clock::Instant start;
  std::optional<clock::Duration> finished;
  std::uint64_t requests_sent = 0;
  std::uint64_t live_replies = 0;
  std::optional<Tokens> token_sums;
  // Once set, token sums are never reported again.
  bool tokens_missing = false;
  // Cleared when a sum overflowed.
  bool tokens_exact = true;
  std::uint64_t cache_answers = 0;
  std::uint64_t finished_records = 0;
  std::optional<std::string> first_model;
};

struct FactsSnapshot {
  // Present only when every live reply had usage, at least one came back
  // and no sum overflowed.
  std::optional<Tokens> tokens;
  std::optional<std::string> model;
  clock::Duration elapsed{};
  std::uint64_t finished_records = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t cache_answers = 0;
  // True when every sent request got a live reply with usage and the sums
  // are exact; a cost is estimated only then.
  bool tokens_complete = false;
};

// A shared handle: copies refer to the same facts. Every operation locks the
// one mutex for its whole (short) duration; any thread may call any of them
// at any time, also after finish(). Counts saturate at the largest 64-bit
// value instead of wrapping.
class CallFacts {
 public:
  // New facts with the clock started now; `clock` must outlive every copy.
  static CallFacts make(const clock::Clock& clock = clock::steady());

  // One request of the call was sent (every sent attempt counts).
  void sent() const;
  // One reply was read (decoded or refused), with its usage if it had any.
  void live_reply(std::optional<Tokens> usage) const;
  // Keeps the first model name given; later ones are ignored.
  void answered_by(std::string_view model) const;
  void cache_answer() const;
  void finished_records(std::uint64_t count) const;
  // Freezes the elapsed time at the first call; later calls change nothing.
  void finish() const;
  FactsSnapshot snapshot() const;

 private:
  struct Shared {
    const clock::Clock* clock;
    std::mutex mutex;
    State state;  // guarded by mutex
  };
  explicit CallFacts(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace velquorin::engine::call_facts
