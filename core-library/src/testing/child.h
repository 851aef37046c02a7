// Checks of process-wide state run in a forked child with a time-out, so
// that what one test fixes for the process cannot leak into the next.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace velquorin::test {

// In a forked child: return the failing line as the exit code.
#define CHILD_CHECK(cond)      \
  do {                         \
    if (!(cond)) return __LINE__ % 250 + 1; \
  } while (0)

// Runs `body` in a forked child and gives its exit code (0 = all checks
// passed); a child still running after `timeout` is killed and counts as
// -1, a child ended by a signal as -2, a fault thrown out of `body` as 255.
inline int run_in_child(const std::function<int()>& body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -3;
  if (pid == 0) {
    int code = 255;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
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

}  // namespace velquorin::test
