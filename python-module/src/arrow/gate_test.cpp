#include "arrow/gate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "arrow/ffi.h"
#include "arrow/testing/producer.h"
#include "testing/child.h"
#include "testing/watchdog.h"

namespace velquorin::py::arrow::gate {
namespace {

using test::arrow::Made;
using test::arrow::ReleaseLog;

// The interpreter's stand-in: counts attachments and marks the thread
// attached between attach and detach.
std::atomic<int> ATTACHES{0};
std::atomic<int> DETACHES{0};
thread_local bool ATTACHED = false;

const Host kDouble{
    [] () noexcept { return true; },
    [] () noexcept {
      ATTACHES.fetch_add(1);
      ATTACHED = true;
      return 7;
    },
    [](int token) noexcept {
      if (token == 7) DETACHES.fetch_add(1);
      ATTACHED = false;
    },
};

const Host kGone{
    [] () noexcept { return false; },
    [] () noexcept {
      ATTACHES.fetch_add(1);
      return 0;
    },
    [](int) noexcept { DETACHES.fetch_add(1); },
};

// A column import whose array notes whether its release ran attached.
ffi::Imported column(const Made& made) {
  ArrowSchema schema = test::arrow::make_schema(made);
  ArrowArray array = test::arrow::make_array(made, {"a"}, 0);
  return std::move(*ffi::Imported::take(&schema, &array));
}

ffi::Imported frame(const Made& made) {
  test::arrow::StreamScript script;
  script.column = "text";
  script.batches = {{"a"}};
  ArrowArrayStream stream = test::arrow::make_stream(made, script);
  auto imported = ffi::Imported::take(&stream, false);
  EXPECT_TRUE(imported->drain());
  return std::move(*imported);
}

void drop_on_thread(ffi::Imported imported) {
  std::thread([held = std::move(imported)]() mutable {
    ffi::Imported dropped(std::move(held));
    (void)dropped;
  }).join();
}

class Installed {
 public:
  explicit Installed(const Host* host) : previous_(install(host)) {}
  ~Installed() { install(previous_); }

 private:
  const Host* previous_;
};

TEST(ArrowGate, AGatedDropOnAnotherThreadAttachesForItsRelease) {
  test::with_watchdog([] {
    Installed host(&kDouble);
    ATTACHES = 0;
    DETACHES = 0;
    auto log = std::make_shared<ReleaseLog>();
    std::atomic<int> attached_releases{0};
    drop_on_thread(column(Made{log, {}, [&] { attached_releases += ATTACHED ? 1 : 0; }}));
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"array 0", "schema"}));
    EXPECT_EQ(attached_releases.load(), 2);
    EXPECT_EQ(ATTACHES.load(), 1);
    EXPECT_EQ(DETACHES.load(), 1);
    // A frame import is released on the dropping thread without attaching.
    auto frame_log = std::make_shared<ReleaseLog>();
    drop_on_thread(frame(Made{frame_log}));
    EXPECT_EQ(frame_log->calls(), (std::vector<std::string>{"array 0", "schema", "stream"}));
    EXPECT_EQ(ATTACHES.load(), 1);
  });
}

TEST(ArrowGate, AnInterpreterThatIsGoneReleasesNothing) {
  Installed host(&kGone);
  ATTACHES = 0;
  auto log = std::make_shared<ReleaseLog>();
  ArrowSchema schema = test::arrow::make_schema(Made{log});
  ArrowArray array = test::arrow::make_array(Made{log}, {"a"}, 0);
  // The test keeps its own copies to free the producer's memory after.
  ArrowSchema schema_copy = schema;
  ArrowArray array_copy = array;
  drop_on_thread(std::move(*ffi::Imported::take(&schema, &array)));
  EXPECT_EQ(log->count(), 0u);
  EXPECT_EQ(ATTACHES.load(), 0);
  array_copy.release(&array_copy);
  schema_copy.release(&schema_copy);
}

// Closing the gate is for the life of the process: each case runs in a
// forked child.
TEST(ArrowGate, ClosingWaitsForAReleaseUnderWay) {
  EXPECT_EQ(test::run_in_child([] {
              install(&kDouble);
              auto log = std::make_shared<ReleaseLog>();
              std::atomic<bool> releasing{false};
              // Each callback announces itself, then sleeps 200 ms.
              Made slow{log, std::chrono::milliseconds(200), [&] { releasing = true; }};
              ffi::Imported held = column(slow);
              std::thread dropper([&] { ffi::Imported dropped(std::move(held)); });
              while (!releasing) std::this_thread::yield();
              close();
              // close returned only after both callbacks ran.
              const std::size_t at_close = log->count();
              dropper.join();
              CHILD_CHECK(at_close == 2);
              CHILD_CHECK(closed());
              close();  // a second close changes nothing
              return 0;
            }),
            0);
}

TEST(ArrowGate, NothingIsReleasedOnceTheGateHasClosed) {
  EXPECT_EQ(test::run_in_child([] {
              install(&kDouble);
              auto log = std::make_shared<ReleaseLog>();
              ffi::Imported gated = column(Made{log});
              ffi::Imported ungated = frame(Made{log});
              close();
              ATTACHES = 0;
              drop_on_thread(std::move(gated));
              drop_on_thread(std::move(ungated));
              CHILD_CHECK(log->count() == 0);
              CHILD_CHECK(ATTACHES.load() == 0);
              return 0;
            }),
            0);
}

// A release in flight on another thread when the process forks (in the
// module: waiting for the interpreter lock that the forking thread holds)
// has no thread in the child to end it; the child's close must not wait for
// it, or the child hangs at exit.
TEST(ArrowGate, AForkedChildDoesNotWaitForAnotherThreadsRelease) {
  EXPECT_EQ(test::run_in_child([] {
              install(&kDouble);
              auto log = std::make_shared<ReleaseLog>();
              test::Event releasing;
              test::Event forked;
              // The first callback holds its release open until the fork is
              // done.
              Made held_open{log, {}, [&] {
                               releasing.set();
                               (void)forked.wait_for(std::chrono::seconds(30));
                             }};
              ffi::Imported held = column(held_open);
              std::thread dropper([&] { ffi::Imported dropped(std::move(held)); });
              CHILD_CHECK(releasing.wait_for(std::chrono::seconds(30)));
              const int child = test::run_in_child(
                  [] {
                    close();
                    return closed() ? 0 : 1;
                  },
                  std::chrono::seconds(5));
              forked.set();
              dropper.join();
              CHILD_CHECK(child == 0);
              CHILD_CHECK(log->count() == 2);
              return 0;
            }),
            0);
}

// The exit code of child `pid`, or -1 when it is still running
// after `limit` (it is killed then).
int exit_code_within(pid_t pid, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A release callback that forks: the child goes on inside that release on
// the thread that forked, so the release still counts there and ends as it
// would have; afterwards the child's close finds nothing to wait for.
TEST(ArrowGate, AForkedChildKeepsTheReleasesOfTheThreadThatForked) {
  EXPECT_EQ(test::run_in_child([] {
              install(&kDouble);
              auto log = std::make_shared<ReleaseLog>();
              const pid_t parent = getpid();
              pid_t child = 0;
              Made forking{log, {}, [&] {
                             if (child != 0 || getpid() != parent) return;
                             std::fflush(nullptr);
                             child = fork();
                           }};
              { ffi::Imported dropped(column(forking)); }
              if (getpid() != parent) {
                // In the child: the release that forked has ended here.
                close();
                std::_Exit(closed() && log->count() == 2 ? 0 : 1);
              }
              CHILD_CHECK(child > 0);
              CHILD_CHECK(exit_code_within(child, std::chrono::seconds(5)) == 0);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace velquorin::py::arrow::gate
