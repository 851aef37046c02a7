// A running sum of the facts of many calls, which callers keep across calls
// (the Python Tally, the frame and stream functions). Any thread may finish
// a call into a tally or read it; one mutex serialises both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "public/error.h"
#include "public/results/call.h"

namespace velquorin::public_::results::tally {

using Instant = std::chrono::steady_clock::time_point;

struct State {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  // The one model seen so far.
  std::optional<std::string> model;
  std::optional<Instant> earliest_start;
  std::optional<Instant> latest_finish;
  std::uint64_t records = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t cache_answers = 0;
  // Micro-dollars.
  std::uint64_t cost = 0;
  // Some call had no input or no output token count.
  bool tokens_incomplete = false;
  // Some answering call had no model or another model.
  bool model_mixed = false;
  // Some call had no cost, an unreadable one, or the sum overflowed.
  bool cost_incomplete = false;
};

class TallyStart;

// A shared handle: copies refer to the same sums.
class Tally {
 public:
  static Tally make();
  // A start mark at the current instant.
  TallyStart start() const;
  // The summed facts: tokens only when every call had both counts, a cost
  // only when every call had one, a model only when every answering call
  // named the same one; seconds from the earliest start to the latest
  // finish (0 before any call finished).
  call::Facts facts() const;

  // For a child of fork() that takes this tally over: a new tally holding
  // the sums as they were at the fork, read without the lock, which a
  // thread of the parent (not in the child) may have held then. A finish
  // under way at the fork is in the sums whole or not at all. This tally's
  // shared state stays allocated for the life of the process and is never
  // destroyed there (engine::process::keep_from_ancestor).
  [[nodiscard]] Tally inherited() &&;

  // Test hook: the tally's lock, for a test that forks while another
  // thread holds it.
  std::mutex& lock_for_test() const noexcept { return shared_->mutex; }

 private:
  friend class TallyStart;
  struct Shared {
    Shared() = default;
    explicit Shared(const State& sums) : state(new State(sums)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { delete state.load(std::memory_order_relaxed); }
    // Serialises finishes, and the reads of the process that made it.
    std::mutex mutex;
    // The sums: a finish builds new ones and puts them in place with one
    // store, so a read without the lock never sees half of a finish. Owned.
    std::atomic<State*> state{new State()};
  };
  explicit Tally(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// One call's entry into a tally, from its start.
class TallyStart {
 public:
  // Adds one call's facts. A count that would pass 64 bits is the defect
  // "tally record count overflowed" (request, cache, token likewise) and
  // leaves the tally unchanged.
  [[nodiscard]] std::expected<void, error::Error> finish(const call::Facts& facts) &&;

 private:
  friend class Tally;
  TallyStart(Tally tally, Instant at) : tally_(std::move(tally)), at_(at) {}
  Tally tally_;
  Instant at_;
};

}  // namespace velquorin::public_::results::tally
