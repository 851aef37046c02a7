/*
 * Tests `start_named` by starting a thread whose body records its own name, signal mask and id
 * into a `Seen`, which it hands back through a promise. `started_with` waits up to 20 seconds for
 * that record. The tests check four things: the name is set, SIGINT is blocked but SIGSEGV is not,
 * the thread is not the caller, and a name too long for the kernel is cut to 15 characters.
 */
#include "worker/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace velquorin::py::worker {
namespace {

struct Seen {
  std::string name;
  bool sigint_blocked = false;
  bool sigsegv_blocked = false;
  std::thread::id id;
};

Seen started_with(std::string_view name) {
  std::promise<Seen> seen;
  auto got = seen.get_future();
  // Capturing the promise by reference holds up because `got.get()` blocks until the body has
  // called `set_value`.
  auto started = start_named(name, [&seen] {
    Seen s;
    char buffer[32] = {};
    (void)pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    s.name = buffer;
    sigset_t mask;
    // With a null new set, `SIG_SETMASK` only reads the current mask into `mask` and changes
    // nothing.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    s.sigint_blocked = sigismember(&mask, SIGINT) == 1;
    s.sigsegv_blocked = sigismember(&mask, SIGSEGV) == 1;
    s.id = std::this_thread::get_id();
    seen.set_value(s);
  });
  EXPECT_TRUE(started.has_value());
  EXPECT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return got.get();
}

TEST(StartNamed, NamesItselfAndKeepsCtrlCAwayFromTheThread) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const Seen s = started_with("velquorin-call");
  EXPECT_EQ(s.name, "velquorin-call");
  EXPECT_TRUE(s.sigint_blocked);
  EXPECT_FALSE(s.sigsegv_blocked);
  EXPECT_NE(s.id, std::this_thread::get_id());
  // The creator's own mask is back as it was: Ctrl-C still reaches it.
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

TEST(StartNamed, ANameTooLongForTheKernelIsCut) {
  // "velquorin-call-" is the first 15 characters; the kernel's name buffer also holds the
  // terminating NUL.
  EXPECT_EQ(started_with("velquorin-call-and-more").name, "velquorin-call-");
}

}  // namespace
}  // namespace velquorin::py::worker
