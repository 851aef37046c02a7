/*
 * Table-driven checks of the retry arithmetic and of the generator. One table covers header
 * parsing: precedence, trimming, the single '+', the zero-to-a-second rule, unparsable text, and
 * saturation. A second table pins exact bounded_wait results at the extreme and middle draws,
 * under the timeout and 60 s caps. The last test checks that draw yields distinct values and that
 * a forked child's first draw, sent back through a pipe, differs from the parent's next one.
 */
#include "engine/http/retry.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "testing/child.h"

namespace velquorin::engine::http::retry {
namespace {

using namespace std::chrono_literals;
using std::nullopt;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Retry, HonoredWaitFromTheHeaders) {
  struct Case {
    const char* name;
    std::optional<std::string_view> ms, seconds;
    std::optional<clock::Duration> wait;
  };
  // "past 64 bits" is 2^64, which fails to parse, so seconds give 3 s. 2^64−1 ms overflows the
  // nanosecond multiply, and 9,300,000,000 s passes the signed count; both saturate to
  // Duration::max().
  const Case cases[] = {
      {"neither", nullopt, nullopt, nullopt},
      {"ms of 0 is a second", "0", nullopt, 1s},
      {"seconds of 0 is a second", nullopt, "0", 1s},
      {"ms", "1500", nullopt, 1500ms},
      {"ms win over seconds", "250", "7", 250ms},
      {"unreadable ms fall back to seconds", "x", "2", 2s},
      {"seconds", nullopt, "120", 120s},
      {"trimmed, with one plus", " +1500\t", nullopt, 1500ms},
      {"two plus signs", "++5", nullopt, nullopt},
      {"a minus sign", nullopt, "-5", nullopt},
      {"an HTTP date", nullopt, "Wed, 21 Oct 2015 07:28:00 GMT", nullopt},
      {"empty values", "", " ", nullopt},
      {"a fraction", "1.5", nullopt, nullopt},
      {"past 64 bits", "18446744073709551616", "3", 3s},
      {"ms too long for a duration", "18446744073709551615", nullopt, clock::Duration::max()},
      {"seconds too long for a duration", nullopt, "9300000000", clock::Duration::max()},
      {"leading zeros", nullopt, "007", 7s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(honored(c.ms, c.seconds), c.wait);
  }
}

TEST(Retry, BoundedWaitLiesInTheUpperHalfOfTheBoundedBase) {
  struct Case {
    const char* name;
    std::optional<clock::Duration> honored;
    clock::Duration base, timeout;
    std::uint64_t r;
    clock::Duration wait;
  };
  // "largest base" is capped at 60 s by the 60 s bound because 100 s is larger, then halved by r =
  // 0 to 30 s. "bounded by 60 s" takes 60 s over the 300 s timeout, and r = max gives the whole 60
  // s.
  const Case cases[] = {
      {"lowest draw", nullopt, 1s, 30s, 0, 500ms},
      {"highest draw", nullopt, 1s, 30s, kMax, 1s},
      {"middle draw", nullopt, 1s, 30s, kMax / 2, 749'999'999ns},
      {"odd nanoseconds: the rest takes the extra one", nullopt, 3ns, 30s, kMax, 3ns},
      {"odd nanoseconds, lowest draw", nullopt, 3ns, 30s, 0, 1ns},
      {"bounded by the timeout", nullopt, 120s, 30s, 0, 15s},
      {"bounded by the timeout, highest", nullopt, 120s, 30s, kMax, 30s},
      {"bounded by 60 s", nullopt, 600s, 300s, kMax, 60s},
      {"largest base", nullopt, clock::Duration::max(), 100s, 0, 30s},
      {"honored wait unchanged, past every bound", 600s, 1s, 30s, 0, 600s},
      {"zero base", nullopt, 0s, 30s, kMax, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_wait(c.honored, c.base, c.timeout, c.r), c.wait);
  }
}

TEST(Retry, DrawsDifferFromCallToCallAndFromAForkedParent) {
  std::set<std::uint64_t> seen;
  // 64 collisions in a row from a 64-bit generator would be a failure, not chance.
  for (int i = 0; i < 64; ++i) seen.insert(draw());
  EXPECT_EQ(seen.size(), 64u);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child draws once and writes the 8 bytes before exiting; the parent reads them only after
  // the child's exit code is known.
  const int code = test::run_in_child([&] {
    const std::uint64_t v = draw();
    CHILD_CHECK(write(pipe_fds[1], &v, sizeof v) == sizeof v);
    return 0;
  });
  ASSERT_EQ(code, 0);
  std::uint64_t child_value = 0;
  // The parent's next draw is compared with the child's first draw. Had the child kept the
  // inherited generator state, the two would be equal.
  ASSERT_EQ(read(pipe_fds[0], &child_value, sizeof child_value),
            static_cast<ssize_t>(sizeof child_value));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // Without a new seed the child would have drawn the parent's next number.
  EXPECT_NE(child_value, draw());
}

}  // namespace
}  // namespace velquorin::engine::http::retry
