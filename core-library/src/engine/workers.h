// What every engine thread shares: the per-thread diagnostic depth that keeps
// internal-fault reports quiet while engine code runs, the fault-report hook
// it filters, the signal mask of the engine's background threads, and the
// join list that carries a worker's fault back to the joining thread.
//
// A fault here is a C++ exception that escapes ordinary error handling (the
// engine's errors are values). Throwing prints nothing by itself; what would
// print is a report handed to the process's fault-report hook, which the host
// (the Python binding) may replace with its own. Engine code raises the depth
// so that the filtering hook drops such reports; the fault itself is
// contained at the next boundary and turned into a `defect` error there.
#pragma once

#include <signal.h>

#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velquorin::engine::workers {

// Inside a `catch (...)`: whether the unwind being handled is a forced one,
// such as glibc's pthread_exit through a host thread that takes the
// interpreter lock back while the interpreter finalizes, or any other unwind
// that carries no C++ exception. It must travel on (`throw;`): a handler
// that swallows it aborts the process. A forced unwind has no exception
// object, so the C++ library shows none for it. It is told apart here
// rather than by `catch (abi::__forced_unwind&)`, which binds a reference to
// that missing object (null): UndefinedBehaviorSanitizer stops on the
// binding, and no attribute keeps its check off once the handler is inlined.
inline bool forced_unwind() noexcept { return !std::current_exception(); }

// Above zero while engine code runs on this thread; 0 on a new thread.
extern thread_local std::size_t DIAGNOSTIC_DEPTH;

// Guards the one-time installation of the filtering hook.
extern std::once_flag DIAGNOSTIC_HOOK;

// Sets the thread's depth to `depth` and writes the former value back when
// destroyed, also while a fault unwinds through it.
class DiagnosticDepth {
 public:
  explicit DiagnosticDepth(std::size_t depth) noexcept : saved_(DIAGNOSTIC_DEPTH) {
    DIAGNOSTIC_DEPTH = depth;
  }
  DiagnosticDepth(const DiagnosticDepth&) = delete;
  DiagnosticDepth& operator=(const DiagnosticDepth&) = delete;
  ~DiagnosticDepth() { DIAGNOSTIC_DEPTH = saved_; }
  std::size_t saved() const noexcept { return saved_; }

 private:
  std::size_t saved_;
};

// The process's fault-report hook: receives the text of one internal fault.
// It may run on any thread and must not throw.
using FaultHook = void (*)(std::string_view report) noexcept;

// Puts `next` in place of the current hook and gives the one it replaced.
// The starting hook writes the report as one line to standard error.
FaultHook exchange_fault_hook(FaultHook next) noexcept;

// Hands `report` to the current hook.
void report_fault(std::string_view report) noexcept;

// The text of a fault: what() of a std::exception, else a fixed text.
std::string_view describe(const std::exception_ptr& fault) noexcept;

// Once per process (later calls do nothing, also when several threads race):
// takes the current hook out and installs one that drops every report made
// on a thread whose depth is above zero and hands the others on unchanged.
void install_diagnostic_hook();

// Runs `f` with the thread's depth raised by one (saturating), after
// installing the hook; the depth comes back when `f` returns or faults.
template <class F>
decltype(auto) with_engine_diagnostics(F&& f) {
  install_diagnostic_hook();
  const std::size_t depth = DIAGNOSTIC_DEPTH;
  DiagnosticDepth guard(depth == std::numeric_limits<std::size_t>::max() ? depth : depth + 1);
  return std::forward<F>(f)();
}

// Runs one call into the host with the depth at 0, so that a fault there is
// reported through the host's own hook before it travels on; the depth comes
// back afterwards, also when the call faults. A forced unwind (the host
// ending the thread) passes without a report: it is no fault.
template <class F>
decltype(auto) with_host_diagnostics(F&& f) {
  DiagnosticDepth guard(0);
  try {
    return std::forward<F>(f)();
  } catch (...) {
    if (!forced_unwind()) report_fault(describe(std::current_exception()));
    throw;
  }
}

// Prepares the calling thread as an engine background thread: blocks every
// signal but SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and
// SIGSYS, adding to what the thread blocks already. Asynchronous signals
// (Ctrl-C) then go to a thread that leaves them open, such as the host's main
// thread. A failure to change the mask is ignored.
void enter() noexcept;

// Blocks on the calling thread, for its lifetime, the signals enter()
// blocks, and restores the former mask when destroyed. Held around the
// creation of every thread the engine or its host starts, so that the new
// thread inherits the mask and no asynchronous signal (Ctrl-C) can reach it
// before its body runs. A failure to change the mask is ignored.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept;
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked();

 private:
  sigset_t saved_{};
  bool saved_ok_ = false;
};

// A thread started by spawn: its body's escaping fault is kept for the
// joiner instead of ending the process.
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) = delete;
  // Joins a thread still running; its fault is dropped.
  ~JoinHandle() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the thread; gives its fault, or null when it ended normally.
  std::exception_ptr join() {
    if (thread_.joinable()) thread_.join();
    return std::move(*fault_);
  }

 private:
  template <class F>
  friend JoinHandle spawn(F&& body);
  JoinHandle() : fault_(std::make_unique<std::exception_ptr>()) {}
  std::thread thread_;
  std::unique_ptr<std::exception_ptr> fault_;
};

// Starts an unnamed thread with the default stack size running `body`, with
// asynchronous signals blocked from its start (SignalsBlocked).
// A thread that cannot be started is an internal fault: throws
// std::runtime_error "failed to spawn thread".
template <class F>
JoinHandle spawn(F&& body) {
  JoinHandle handle;
  std::exception_ptr* slot = handle.fault_.get();
  try {
    const SignalsBlocked blocked;
    handle.thread_ = std::thread([slot, body = std::forward<F>(body)]() mutable {
      try {
        body();
      } catch (...) {
        // A forced unwind ends the thread; only a fault waits for the joiner.
        if (forced_unwind()) throw;
        *slot = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return handle;
}

// The join handles of a run's worker threads, in start order.
class Joined {
 public:
  Joined() = default;
  Joined(Joined&&) noexcept = default;
  Joined& operator=(Joined&&) = delete;
  // Joins every handle still held, in order, and drops their faults; the
  // path of a run abandoned by a fault of its own.
  ~Joined() {
    for (JoinHandle& h : handles_) h.join();
  }

  void push(JoinHandle handle) { handles_.push_back(std::move(handle)); }
  std::size_t size() const noexcept { return handles_.size(); }

  // Joins every handle in start order, then throws again the fault of the
  // first one that ended by a fault; the faults of later ones are dropped.
  void join() {
    std::vector<JoinHandle> handles = std::move(handles_);
    handles_.clear();
    std::exception_ptr kept;
    for (JoinHandle& h : handles) {
      std::exception_ptr fault = h.join();
      if (!kept) kept = std::move(fault);
    }
    if (kept) std::rethrow_exception(kept);
  }

 private:
  std::vector<JoinHandle> handles_;
};

}  // namespace velquorin::engine::workers
