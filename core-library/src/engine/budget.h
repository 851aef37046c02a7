// The send-budget counts (requests and estimated input tokens) and the
// reservations taken on them. Counts only grow, except when a reservation
// that was never committed gives back what it took; they live in per-process
// cells, so a forked child starts from zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/process.h"

namespace velquorin::engine::budget {

// Lock-free: every change is a compare-and-swap loop or an atomic
// subtraction on one counter.
struct BudgetCount {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> estimated_tokens{0};
};

// A per-process cell of a count, shared by reference count between the
// engine's state and every job's stop handle.
using BudgetCell = process::Guarded<BudgetCount>;

// A new, empty cell.
std::shared_ptr<BudgetCell> new_cell();

// The cell's count for the calling process (built at first use; a second
// thread of the process yields until it is there).
std::shared_ptr<BudgetCount> count_of(BudgetCell& cell);

// Adds one to `counter` when the result stays below `limit` (absent: below
// the largest 64-bit value). False, and nothing changed, otherwise. Two
// callers racing for the last unit: exactly one wins.
bool take_request(std::atomic<std::uint64_t>& counter, std::optional<std::uint64_t> limit) noexcept;

// Adds `n` to `counter` unless the sum would overflow or pass `limit`
// (reaching it exactly is allowed).
bool take_tokens(std::atomic<std::uint64_t>& counter, std::uint64_t n,
                 std::optional<std::uint64_t> limit) noexcept;

// One request taken from a count. Move-only; unless committed, dropping it
// gives the request back.
class SendReservation {
 public:
  explicit SendReservation(std::shared_ptr<BudgetCount> count) noexcept
      : count_(std::move(count)) {}
  SendReservation(SendReservation&& other) noexcept
      : count_(std::move(other.count_)), committed_(other.committed_) {}
  SendReservation& operator=(SendReservation&&) = delete;
  ~SendReservation() {
    if (count_ && !committed_) count_->requests.fetch_sub(1);
  }
  void commit() noexcept { committed_ = true; }
  bool committed() const noexcept { return committed_; }

 private:
  std::shared_ptr<BudgetCount> count_;
  bool committed_ = false;
};

// Estimated input tokens taken from a count; as SendReservation.
class EstimatedReservation {
 public:
  EstimatedReservation(std::shared_ptr<BudgetCount> count, std::uint64_t tokens) noexcept
      : count_(std::move(count)), tokens_(tokens) {}
  EstimatedReservation(EstimatedReservation&& other) noexcept
      : count_(std::move(other.count_)), tokens_(other.tokens_), committed_(other.committed_) {}
  EstimatedReservation& operator=(EstimatedReservation&&) = delete;
  ~EstimatedReservation() {
    if (count_ && !committed_) count_->estimated_tokens.fetch_sub(tokens_);
  }
  void commit() noexcept { committed_ = true; }
  bool committed() const noexcept { return committed_; }
  std::uint64_t tokens() const noexcept { return tokens_; }

 private:
  std::shared_ptr<BudgetCount> count_;
  std::uint64_t tokens_;
  bool committed_ = false;
};

}  // namespace velquorin::engine::budget
