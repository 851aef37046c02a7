// Compare-and-swap admission on the budget counters.
#include "engine/budget.h"

#include <limits>

namespace velquorin::engine::budget {

std::shared_ptr<BudgetCell> new_cell() { return std::make_shared<BudgetCell>(); }

// Returns the calling process's count in the cell; the factory builds an empty count only the
// first time a process asks.
std::shared_ptr<BudgetCount> count_of(BudgetCell& cell) {
  return cell.current(process::current(), [] { return std::make_shared<BudgetCount>(); });
}

bool take_request(std::atomic<std::uint64_t>& counter,
                  std::optional<std::uint64_t> limit) noexcept {
  // With no limit the bound is the largest value, so the counter stops one below it and `seen + 1`
  // below never wraps.
  const std::uint64_t bound = limit ? *limit : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seen = counter.load();
  do {
    // A failed compare-exchange reloads `seen`, so each retry checks the bound against the fresh
    // value. For example, with a limit of 3 a counter at 2 moves to 3, and a counter at 3 is
    // refused.
    if (seen >= bound) return false;
  } while (!counter.compare_exchange_weak(seen, seen + 1));
  return true;
}

bool take_tokens(std::atomic<std::uint64_t>& counter, std::uint64_t n,
                 std::optional<std::uint64_t> limit) noexcept {
  std::uint64_t seen = counter.load();
  std::uint64_t sum = 0;
  do {
    // The overflow check runs first, so with no limit a counter at max-1 refuses n = 2.
    if (__builtin_add_overflow(seen, n, &sum)) return false;
    // Reaching the limit exactly passes: limit 100, seen 60, n 40 gives 100; n 41 is refused.
    if (limit && sum > *limit) return false;
  } while (!counter.compare_exchange_weak(seen, sum));
  return true;
}

}  // namespace velquorin::engine::budget
