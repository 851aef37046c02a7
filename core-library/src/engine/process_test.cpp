#include "engine/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/stop_token.h"
#include "testing/child.h"
#include "testing/scripted_clock.h"
#include "testing/watchdog.h"

namespace velquorin::engine::process {
namespace {

using namespace std::chrono_literals;
using test::Event;
using test::run_in_child;
using test::with_watchdog;

std::atomic<int> destroyed{0};

struct Tracked {
  Id built_by;
  explicit Tracked(Id process) : built_by(process) {}
  ~Tracked() { ++destroyed; }
};

enum class Failure { Build, Wait };

template <class E = Failure>
auto never_wait() {
  return []() -> std::expected<void, E> {
    ADD_FAILURE() << "waited for a build";
    if constexpr (std::is_same_v<E, Failure>) {
      return std::unexpected(Failure::Wait);
    } else {
      return std::unexpected(error::Error(error::Defect{"waited"}));
    }
  };
}

auto yield_wait() {
  return []() -> std::expected<void, Failure> {
    std::this_thread::yield();
    return {};
  };
}

auto build_tracked(std::atomic<int>& builds) {
  return [&builds]() -> std::expected<std::shared_ptr<Tracked>, Failure> {
    ++builds;
    return std::make_shared<Tracked>(current());
  };
}

// A grandchild may be given the pid of an ancestor that has died; the
// ancestor's values are still in its memory, but they are not its own.
TEST(Process, AnAncestorsRecycledPidIsAnotherProcessInALaterGeneration) {
  Guarded<Tracked> cell;
  std::atomic<int> builds{0};
  const Id parent = current();
  ASSERT_TRUE(cell.current(parent, never_wait(), build_tracked(builds)));
  const int code = run_in_child([&cell, parent] {
    return run_in_child([&cell, parent] {
      // This process, had it been given its grandparent's pid.
      const Id recycled{parent.pid, current().generation};
      CHILD_CHECK(recycled != parent);
      std::atomic<int> child_builds{0};
      auto got = cell.current(recycled, yield_wait(), [&]() -> std::expected<std::shared_ptr<Tracked>, Failure> {
        ++child_builds;
        return std::make_shared<Tracked>(recycled);
      });
      CHILD_CHECK(got.has_value());
      CHILD_CHECK(child_builds == 1);
      CHILD_CHECK((*got)->built_by == recycled);
      return 0;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(builds.load(), 1);
}

// The id is kept once asked: a child (and its own child) forked after that
// must still see its own.
TEST(Process, TheIdIsEachForkedProcesssOwn) {
  const Id parent = current();
  ASSERT_EQ(parent.pid, static_cast<std::uint32_t>(::getpid()));
  const int code = run_in_child([parent] {
    const Id child = current();
    CHILD_CHECK(child != parent);
    CHILD_CHECK(child.pid == static_cast<std::uint32_t>(::getpid()));
    CHILD_CHECK(child.generation == parent.generation + 1);
    const int grandchild = run_in_child([child] {
      CHILD_CHECK(current() != child);
      CHILD_CHECK(current().pid == static_cast<std::uint32_t>(::getpid()));
      CHILD_CHECK(current().generation == child.generation + 1);
      return 0;
    });
    CHILD_CHECK(grandchild == 0);
    CHILD_CHECK(current() == child);
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(current(), parent);
}

TEST(Process, LaterUsesGetTheSameValue) {
  Guarded<Tracked> cell;
  std::atomic<int> builds{0};
  auto first = cell.current(current(), never_wait(), build_tracked(builds));
  auto second = cell.current(current(), never_wait(), build_tracked(builds));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(builds, 1);
}

TEST(Process, TwoThreadsOnAFreshCellBuildOnce) {
  with_watchdog([] {
    Guarded<Tracked> cell;
    std::atomic<int> builds{0};
    Event building, release;
    std::atomic<int> waits{0};
    std::shared_ptr<Tracked> a, b;
    std::thread builder([&] {
      auto got = cell.current(current(), never_wait(),
                              [&]() -> std::expected<std::shared_ptr<Tracked>, Failure> {
                                building.set();
                                release.wait_for(5s);
                                ++builds;
                                return std::make_shared<Tracked>(current());
                              });
      ASSERT_TRUE(got);
      a = *got;
    });
    ASSERT_TRUE(building.wait_for(5s));
    std::thread waiter([&] {
      auto got = cell.current(
          current(),
          [&]() -> std::expected<void, Failure> {
            if (++waits == 1) release.set();  // let the build end once we wait
            std::this_thread::yield();
            return {};
          },
          build_tracked(builds));
      ASSERT_TRUE(got);
      b = *got;
    });
    builder.join();
    waiter.join();
    EXPECT_EQ(builds, 1);
    EXPECT_GE(waits, 1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());
  });
}

TEST(Process, AFailedOrFaultedBuildLeavesTheCellToTryAgain) {
  Guarded<Tracked> cell;
  std::atomic<int> builds{0};
  auto failed = cell.current(current(), never_wait(),
                             []() -> std::expected<std::shared_ptr<Tracked>, Failure> {
                               return std::unexpected(Failure::Build);
                             });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Failure::Build);
  EXPECT_THROW(cell.current(current(), never_wait(),
                            []() -> std::expected<std::shared_ptr<Tracked>, Failure> {
                              throw std::runtime_error("fault while building");
                            }),
               std::runtime_error);
  // Neither left a building mark behind: this use builds, it does not wait.
  auto built = cell.current(current(), never_wait(), build_tracked(builds));
  ASSERT_TRUE(built);
  EXPECT_EQ(builds, 1);
}

TEST(Process, AWaitStepErrorEndsTheWait) {
  with_watchdog([] {
    Guarded<Tracked> cell;
    Event building, release;
    std::thread builder([&] {
      std::atomic<int> builds{0};
      auto got = cell.current(current(), never_wait(),
                              [&]() -> std::expected<std::shared_ptr<Tracked>, Failure> {
                                building.set();
                                release.wait_for(5s);
                                return build_tracked(builds)();
                              });
      EXPECT_TRUE(got);
    });
    ASSERT_TRUE(building.wait_for(5s));
    int waits = 0;
    std::atomic<int> builds{0};
    auto got = cell.current(
        current(),
        [&]() -> std::expected<void, Failure> {
          if (++waits == 3) return std::unexpected(Failure::Wait);
          return {};
        },
        build_tracked(builds));
    release.set();
    builder.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Failure::Wait);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(builds, 0);
  });
}

TEST(Process, ACancelledCallStopsWaitingForAnotherThreadsBuild) {
  with_watchdog([] {
    Guarded<Tracked> cell;
    Event building, release;
    std::thread builder([&] {
      auto got = cell.current(current(), never_wait<error::Error>(),
                              [&]() -> std::expected<std::shared_ptr<Tracked>, error::Error> {
                                building.set();
                                release.wait_for(5s);
                                return std::make_shared<Tracked>(current());
                              });
      EXPECT_TRUE(got);
    });
    ASSERT_TRUE(building.wait_for(5s));
    test::ScriptedClock clock;
    StopToken stop;
    stop.set_clock(clock);
    clock.on_sleep([&](clock::Duration) { stop.stop(); });
    auto got = cell.current(
        current(), [&] { return stop.wait(kWaitSlice); },
        []() -> std::expected<std::shared_ptr<Tracked>, error::Error> {
          ADD_FAILURE() << "built twice";
          return std::make_shared<Tracked>(Id{});
        });
    release.set();
    builder.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error::Error(error::Cancelled{}));
    EXPECT_EQ(clock.slices(), std::vector<clock::Duration>{kWaitSlice});
  });
}

TEST(Process, AForkedChildBuildsItsOwnAndNeverDestroysTheParents) {
  auto* cell = new Guarded<Tracked>;
  std::atomic<int> builds{0};
  auto parents = cell->current(current(), never_wait(), build_tracked(builds));
  ASSERT_TRUE(parents);
  Tracked* parent_value = parents->get();
  // The cell's copy is the parent value's only holder now, so a child that
  // dropped it would run its destructor.
  parents->reset();
  const int destroyed_before = destroyed;
  const int code = run_in_child([&] {
    std::atomic<int> child_builds{0};
    {
      auto mine = cell->current(current(), yield_wait(), build_tracked(child_builds));
      CHILD_CHECK(mine);
      CHILD_CHECK(child_builds == 1);
      CHILD_CHECK(mine->get() != parent_value);
      CHILD_CHECK((*mine)->built_by == current());
      auto again = cell->current(current(), yield_wait(), build_tracked(child_builds));
      CHILD_CHECK(again && again->get() == mine->get());
    }
    // The child's own value goes with the cell; the parent's never does.
    delete cell;
    CHILD_CHECK(destroyed == destroyed_before + 1);
    return 0;
  });
  EXPECT_EQ(code, 0);
  auto still = cell->current(current(), never_wait(), build_tracked(builds));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->get(), parent_value);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(destroyed, destroyed_before);
  still->reset();
  delete cell;
  EXPECT_EQ(destroyed, destroyed_before + 1);
}

TEST(Process, AChildDroppingAnUnusedCellLeavesTheParentsValue) {
  auto* cell = new Guarded<Tracked>;
  std::atomic<int> builds{0};
  ASSERT_TRUE(cell->current(current(), never_wait(), build_tracked(builds)));
  const int destroyed_before = destroyed;
  const int code = run_in_child([&] {
    delete cell;
    CHILD_CHECK(destroyed == destroyed_before);
    return 0;
  });
  EXPECT_EQ(code, 0);
  delete cell;
}

TEST(Process, AChildForkedDuringTheParentsBuildDoesNotWaitForIt) {
  with_watchdog([] {
    Guarded<Tracked> cell;
    Event building, release;
    std::thread builder([&] {
      std::atomic<int> builds{0};
      auto got = cell.current(current(), never_wait(),
                              [&]() -> std::expected<std::shared_ptr<Tracked>, Failure> {
                                building.set();
                                release.wait_for(5s);
                                return build_tracked(builds)();
                              });
      EXPECT_TRUE(got);
    });
    ASSERT_TRUE(building.wait_for(5s));
    const int code = run_in_child(
        [&] {
          std::atomic<int> builds{0};
          int waits = 0;
          auto got = cell.current(
              current(),
              [&]() -> std::expected<void, Failure> {
                ++waits;
                return {};
              },
              build_tracked(builds));
          CHILD_CHECK(got);
          CHILD_CHECK(waits == 0);
          CHILD_CHECK(builds == 1);
          return 0;
        },
        5s);
    release.set();
    builder.join();
    EXPECT_EQ(code, 0);
  });
}

}  // namespace
}  // namespace velquorin::engine::process
