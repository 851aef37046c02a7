// Checks of process-wide state run in a forked child with a time-out, so
// that what one test fixes for the process cannot leak into the next; and
// the pieces of tests that run several processes at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include "testing/sanitizers.h"

namespace velquorin::test {

// In a forked child: return the failing line as the exit code.
#define CHILD_CHECK(cond)      \
  do {                         \
    if (!(cond)) return __LINE__ % 250 + 1; \
  } while (0)

// A forked child running `body`, for tests of several processes at once.
// Its exit code is `body`'s result; a fault thrown out of `body` is 255. A
// child not waited for is killed and reaped when the handle goes, so that a
// failed check of the parent leaves no process behind.
class Forked {
 public:
  explicit Forked(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int code = 255;
      try {
        code = body();
      } catch (...) {
      }
      _exit(code);
    }
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // The child's exit code (0 = all checks passed); a child still running
  // after `timeout` is killed and counts as -1, a child ended by a signal
  // as -2, a child that could not be forked or waited for as -3. Once only.
  // The time-out only bounds a hang: the default is 20 s times the build's
  // scale.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20) * kWatchdogScale) {
    if (pid_ <= 0) return -3;
    const pid_t pid = std::exchange(pid_, -1);
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0) return -3;
      if (std::chrono::steady_clock::now() >= give_up) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -2;
  }

 private:
  pid_t pid_ = -1;
};

// Runs `body` in a forked child and gives its exit code as Forked::wait.
inline int run_in_child(const std::function<int()>& body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20) *
                                                            kWatchdogScale) {
  return Forked(body).wait(timeout);
}

// An event between forked processes, made before the fork: a pipe that
// carries one byte per raise. Each await takes one byte, so an event that
// n processes await is raised n times.
class ProcessEvent {
 public:
  ProcessEvent() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ProcessEvent(const ProcessEvent&) = delete;
  ProcessEvent& operator=(const ProcessEvent&) = delete;
  ~ProcessEvent() {
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  void raise(int times = 1) {
    for (int i = 0; i < times; ++i) {
      const char byte = 1;
      while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
  }
  // True once a raise is taken, false after `limit` (or a broken pipe).
  bool await(std::chrono::milliseconds limit) {
    pollfd ready{fds_[0], POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    char byte = 0;
    return polled == 1 && read(fds_[0], &byte, 1) == 1;
  }
  // Whether a raise is waiting, without waiting or taking it.
  bool raised() {
    pollfd ready{fds_[0], POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  }

 private:
  int fds_[2];
};

}  // namespace velquorin::test
