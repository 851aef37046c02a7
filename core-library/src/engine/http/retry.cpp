// Retry headers, the random draw and the jittered back-off.
#include "engine/http/retry.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "core/ascii.h"
#include "engine/process.h"

namespace velquorin::engine::http::retry {

namespace {

// The six ASCII whitespace characters; no locale is consulted.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The number of a retry header, or nothing when the value is not one.
std::optional<std::uint64_t> header_number(std::string_view v) noexcept {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // Only one '+' is dropped, so "++5" still reaches the parse with a '+' in front and is refused,
  // and a '-' is never removed.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  return core::ascii::parse_u64(v);
}

// `n` units of `unit_ns` nanoseconds, saturating.
clock::Duration scaled(std::uint64_t n, std::uint64_t unit_ns) noexcept {
  // The product is checked twice: first for wrapping past 64 bits, then against the Duration's
  // largest count. For example, 9,300,000,000 s times 1e9 ns is 9.3e18, which fits in 64 unsigned
  // bits but is past the signed count, so the result still saturates.
  std::uint64_t ns = 0;
  if (__builtin_mul_overflow(n, unit_ns, &ns) ||
      ns > static_cast<std::uint64_t>(clock::Duration::max().count())) {
    return clock::Duration::max();
  }
  return clock::Duration(static_cast<long long>(ns));
}

}  // namespace

std::optional<clock::Duration> honored(std::optional<std::string_view> retry_after_ms,
                                       std::optional<std::string_view> retry_after) noexcept {
  // An unreadable retry-after-ms falls through to retry-after rather than ending the search, so
  // "x" and "2" give 2 s.
  if (retry_after_ms) {
    if (auto ms = header_number(*retry_after_ms)) {
      // A zero is turned into one second, so a honored wait is never zero.
      return *ms == 0 ? clock::Duration(std::chrono::seconds(1)) : scaled(*ms, 1'000'000);
    }
  }
  if (retry_after) {
    if (auto s = header_number(*retry_after)) {
      return *s == 0 ? clock::Duration(std::chrono::seconds(1)) : scaled(*s, 1'000'000'000);
    }
  }
  return std::nullopt;
}

std::uint64_t draw() noexcept {
  struct Source {
    process::Id process;
    std::mt19937_64 engine;
  };
  // Each thread keeps its own generator. After a fork, the child's copy of this thread_local still
  // holds the parent's id, so the comparison below triggers a fresh seed.
  thread_local Source source;
  const process::Id process = process::current();
  if (source.process != process) {
    // A forked child must not repeat its parent's jitter.
    std::uint64_t seed[2] = {0, 0};
    // If getrandom fails or returns a short read, the seed falls back to the steady clock and the
    // packed process id. The id alone still keeps a child's seed apart from its parent's.
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed[0] = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      seed[1] = process.packed();
    }
    // std::seed_seq keeps only the low 32 bits of each element. Feeding each 64-bit half plus its
    // shifted high part hands all 128 seed bits to the generator.
    std::seed_seq seq{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    source.engine.seed(seq);
    source.process = process;
  }
  return source.engine();
}

clock::Duration bounded_wait(std::optional<clock::Duration> honored, clock::Duration base,
                             clock::Duration timeout, std::uint64_t r) noexcept {
  // A honored wait is returned as it stands: it is not capped by the timeout or by 60 s.
  if (honored) return *honored;
  const clock::Duration limit = std::min<clock::Duration>(timeout, std::chrono::seconds(60));
  // A negative base is clamped to zero; the base is also capped at the smaller of the timeout and
  // 60 s.
  const clock::Duration d =
      std::max(clock::Duration::zero(), base <= limit ? base : limit);
  const std::uint64_t whole = static_cast<std::uint64_t>(d.count());
  // The odd nanosecond goes to the jittered part. For 3 ns, half is 1 and rest is 2, so r = 0
  // gives 1 ns and r = max gives 3 ns.
  const std::uint64_t half = whole / 2;
  const std::uint64_t rest = whole - half;
  // The product is taken in 128 bits so it cannot overflow. r = max gives exactly rest, and r =
  // kMax/2 on 1 s gives 500,000,000·(2^63−1)/(2^64−1), floored to 249,999,999, so the wait is
  // 749,999,999 ns.
  const auto jitter = static_cast<std::uint64_t>(static_cast<unsigned __int128>(rest) * r /
                                                 std::numeric_limits<std::uint64_t>::max());
  return clock::Duration(static_cast<long long>(half + jitter));
}

}  // namespace velquorin::engine::http::retry
