// The diagnostic depth, the fault-report hook and the background threads'
// signal mask.
#include "engine/workers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace velquorin::engine::workers {

thread_local std::size_t DIAGNOSTIC_DEPTH = 0;
std::once_flag DIAGNOSTIC_HOOK;

namespace {

void to_standard_error(std::string_view report) noexcept {
  std::string line = "velquorin: internal fault: ";
  line.append(report);
  line.push_back('\n');
  // One write per report so that concurrent reports do not interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::atomic<FaultHook> current_hook{&to_standard_error};
// The hook that the filtering hook hands reports on to.
std::atomic<FaultHook> previous_hook{nullptr};

void filtering_hook(std::string_view report) noexcept {
  if (DIAGNOSTIC_DEPTH != 0) return;
  if (FaultHook previous = previous_hook.load()) previous(report);
}

}  // namespace

FaultHook exchange_fault_hook(FaultHook next) noexcept { return current_hook.exchange(next); }

void report_fault(std::string_view report) noexcept {
  if (FaultHook hook = current_hook.load()) hook(report);
}

std::string_view describe(const std::exception_ptr& fault) noexcept {
  if (!fault) return "no fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "a fault of unknown type";
}

void install_diagnostic_hook() {
  std::call_once(DIAGNOSTIC_HOOK, [] {
    // previous_hook is set before the filter can run, so no report is lost.
    previous_hook.store(current_hook.load());
    previous_hook.store(exchange_fault_hook(&filtering_hook));
  });
}

namespace {

// Every signal but the synchronous ones a thread must keep (a fault in the
// thread itself) and those the engine leaves open.
sigset_t background_set() noexcept {
  sigset_t set;
  sigfillset(&set);
  for (int kept : {SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&set, kept);
  }
  return set;
}

}  // namespace

void enter() noexcept {
  const sigset_t set = background_set();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalsBlocked::SignalsBlocked() noexcept {
  const sigset_t set = background_set();
  saved_ok_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
}

SignalsBlocked::~SignalsBlocked() {
  if (saved_ok_) (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace velquorin::engine::workers
