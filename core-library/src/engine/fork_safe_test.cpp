/*
 * Tests the channel's delivery and shutdown rules. Queued values still arrive in order after every
 * sender is gone, and a send to a dropped receiver hands its value back. Dropping the receiver
 * destroys queued values outside the lock. Timed receives answer at once for a zero wait, never
 * time out early, and wake when the last sender goes. With one receiver shared by several threads,
 * each value reaches exactly one of them.
 */
#include "engine/fork_safe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/watchdog.h"

namespace velquorin::engine::fork_safe {
namespace {

using namespace std::chrono_literals;
using test::run_in_child;
using test::with_watchdog;

TEST(ForkSafe, QueuedValuesOutliveTheLastSenderInOrder) {
  // Two senders interleave three values, and both are then dropped by moving them into temporaries
  // that die at once.
  auto [tx, rx] = channel<int>();
  Sender<int> second = tx.clone();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  ASSERT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }
  { auto gone = std::move(second); }
  for (int want : {1, 2, 3}) {
    auto got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  // Once the queue is drained and no sender is left, recv gives nothing, and recv_timeout reports
  // Disconnected at once rather than waiting the second.
  EXPECT_FALSE(rx.recv());
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvTimeoutError{RecvTimeoutError::Kind::Disconnected});
}

TEST(ForkSafe, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<std::string>>();
  { auto gone = std::move(rx); }
  auto value = std::make_unique<std::string>("kept");
  const std::string* address = value.get();
  auto refused = tx.send(std::move(value));
  ASSERT_FALSE(refused);
  // The very same pointer comes back, so the refused value is returned as it was, not rebuilt.
  EXPECT_EQ(refused.error().get(), address);
  EXPECT_EQ(*refused.error(), "kept");
  // Refusing changed nothing: the next send is refused the same way.
  EXPECT_FALSE(tx.send(std::make_unique<std::string>("again")));
}

// A queued value whose destructor uses the channel it sits in: destroying it
// under the channel's lock would deadlock, so the check runs in a child with
// a time-out.
struct Reentrant {
  // A copy of a sender on this same channel, held by each queued value, so that destroying the
  // value sends on the channel.
  std::shared_ptr<Sender<Reentrant>> back;
  std::shared_ptr<std::atomic<int>> destroyed;
  Reentrant(std::shared_ptr<Sender<Reentrant>> b, std::shared_ptr<std::atomic<int>> d)
      : back(std::move(b)), destroyed(std::move(d)) {}
  Reentrant(Reentrant&&) noexcept = default;
  Reentrant& operator=(Reentrant&&) noexcept = default;
  ~Reentrant() {
    // A moved-from value has a null back, as does the refused value built in the destructor, so
    // neither counts nor sends.
    if (!back) return;  // moved from
    ++*destroyed;
    // Moved out first, so the sender is released when this destructor ends, after the refused
    // send.
    auto sender = std::move(back);
    // The receiver is gone, so the send refuses; the refused value is inert.
    auto refused = sender->send(Reentrant(nullptr, destroyed));
    if (refused) ++*destroyed;  // never: would mean a send succeeded
  }
};

// Two queued values each hold a share of one sender clone, and resetting shared_tx leaves them the
// only owners. Dropping the receiver runs close, which swaps the queue out under the lock and
// clears it after unlocking. Each destructor's send takes the lock again; the 5 s limit turns a
// deadlock into a failed child, and the count shows both destructors ran.
TEST(ForkSafe, ReceiverDropDestroysQueuedValuesWithTheLockReleased) {
  const int code = run_in_child(
      [] {
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        auto [tx, rx] = channel<Reentrant>();
        auto shared_tx = std::make_shared<Sender<Reentrant>>(tx.clone());
        CHILD_CHECK(tx.send(Reentrant(shared_tx, destroyed)));
        CHILD_CHECK(tx.send(Reentrant(shared_tx, destroyed)));
        shared_tx.reset();
        { auto gone = std::move(rx); }
        CHILD_CHECK(destroyed->load() == 2);
        return 0;
      },
      5s);
  EXPECT_EQ(code, 0);
}

// With a zero duration the wait loop breaks at once, because the elapsed time is already at least
// zero.
TEST(ForkSafe, RecvTimeoutWithZeroDurationAnswersAtOnce) {
  struct Case {
    const char* name;
    bool queued;
    bool senders_left;
    std::optional<RecvTimeoutError> error;
  };
  const Case cases[] = {
      {"value queued, senders left", true, true, std::nullopt},
      {"value queued, no sender left", true, false, std::nullopt},
      {"empty, senders left", false, true, RecvTimeoutError{RecvTimeoutError::Kind::Timeout}},
      {"empty, no sender left", false, false,
       RecvTimeoutError{RecvTimeoutError::Kind::Disconnected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>();
    // A queued value is given out whether or not a sender is left.
    if (c.queued) {
      ASSERT_TRUE(tx.send(7));
    }
    if (!c.senders_left) {
      // The moved sender dies at the end of this block, so no sender is left when the receive
      // runs.
      auto gone = std::move(tx);
    }
    // With an empty queue, the sender count alone decides between Timeout and Disconnected.
    auto got = rx.recv_timeout(0ns);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 7);
    }
  }
}

TEST(ForkSafe, RecvTimeoutErrorsHaveOneSentenceEach) {
  struct Case {
    RecvTimeoutError::Kind kind;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      {RecvTimeoutError::Kind::Timeout, "the wait for a value timed out"},
      {RecvTimeoutError::Kind::Disconnected, "the channel is empty and has no sender left"},
  };
  // The free function and the member give the same fixed sentence for each kind.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message(c.kind), c.message);
    EXPECT_EQ(RecvTimeoutError{c.kind}.message(), c.message);
  }
}

TEST(ForkSafe, RecvTimeoutNeverReportsTimeoutEarly) {
  auto [tx, rx] = channel<int>();
  // Copies made and dropped meanwhile take the lock without waking anyone
  // for good; the wait must still last the whole duration.
  std::atomic<bool> stop{false};
  // The churn thread keeps a clone of its own, so the sender count never reaches zero. Each copy
  // made and dropped only takes the lock, and no wake-up is ever sent because no drop is the last.
  std::thread churn([&, sender = tx.clone()] {
    while (!stop) auto copy = sender.clone();
  });
  const auto start = std::chrono::steady_clock::now();
  // The remaining wait is measured from the call's start each time round the loop, so wake-ups and
  // lock contention cannot end it before 30 ms.
  auto got = rx.recv_timeout(30ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  churn.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecvTimeoutError{RecvTimeoutError::Kind::Timeout});
  EXPECT_GE(waited, 30ms);
}

TEST(ForkSafe, LastSenderGoingWakesATimedWaitEarly) {
  with_watchdog([] {
    auto [tx, rx] = channel<int>();
    // The only sender is moved into the thread and dropped after 5 ms. Its release is the last
    // one, so notify_all wakes the timed wait.
    std::thread dropper([sender = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      auto gone = std::move(sender);
    });
    // The hour-long wait ends early with Disconnected, and the watchdog bounds the test in case it
    // never wakes.
    auto got = rx.recv_timeout(std::chrono::hours(1));
    dropper.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), RecvTimeoutError{RecvTimeoutError::Kind::Disconnected});
  });
}

TEST(ForkSafe, SharedReceiverGivesEachValueToExactlyOneThread) {
  with_watchdog([] {
    constexpr int kValues = 2000;
    constexpr int kReceivers = 4;
    auto [tx, rx] = channel<int>();
    std::vector<std::vector<int>> got(kReceivers);
    std::vector<std::thread> receivers;
    for (int i = 0; i < kReceivers; ++i) {
      // All four threads receive through one const Receiver reference, each looping until recv
      // gives nothing.
      receivers.emplace_back([&, i, &rx = rx] {
        while (auto v = rx.recv()) got[i].push_back(*v);
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s) {
      // Sender 0 sends the even values and sender 1 the odd ones, each through its own clone.
      senders.emplace_back([s, sender = tx.clone()] {
        for (int v = s; v < kValues; v += 2) ASSERT_TRUE(sender.send(v));
      });
    }
    for (auto& t : senders) t.join();
    { auto last = std::move(tx); }  // wakes every blocked receiver
    for (auto& t : receivers) t.join();
    std::vector<int> all;
    for (const auto& part : got) {
      // Each sender's values stay in their order within one receiver.
      std::vector<int> evens, odds;
      // Splitting by parity separates the two senders' values; each sender's values must stay in
      // their sending order within any one receiver.
      for (int v : part) (v % 2 ? odds : evens).push_back(v);
      EXPECT_TRUE(std::is_sorted(evens.begin(), evens.end()));
      EXPECT_TRUE(std::is_sorted(odds.begin(), odds.end()));
      all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end());
    // After sorting, all 2000 values are present exactly once, so none was lost or given to two
    // receivers.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kValues));
    for (int v = 0; v < kValues; ++v) EXPECT_EQ(all[v], v);
  });
}

}  // namespace
}  // namespace velquorin::engine::fork_safe
