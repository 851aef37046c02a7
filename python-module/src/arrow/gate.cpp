// The exit gate's bookkeeping: the in-flight count, the flag, the host.
#include "arrow/gate.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "arrow/ffi.h"

namespace velquorin::py::arrow::gate {
namespace {

std::atomic<bool> EXITING{false};
std::atomic<std::uint64_t> IN_FLIGHT{0};
std::atomic<const Host*> HOST{nullptr};
// The releases in flight on this thread (a release callback may drop
// another import): the part of IN_FLIGHT a forked child keeps.
thread_local std::uint64_t OWN_IN_FLIGHT = 0;

// One release's place in the count; leaving it wakes `close` when it was
// the last.
class InFlight {
 public:
  InFlight() noexcept {
    ++OWN_IN_FLIGHT;
    IN_FLIGHT.fetch_add(1, std::memory_order_seq_cst);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    --OWN_IN_FLIGHT;
    if (IN_FLIGHT.fetch_sub(1, std::memory_order_seq_cst) == 1) IN_FLIGHT.notify_all();
  }
};

// A child of fork() has only the thread that forked. A release that another
// thread had in flight (most of one is spent waiting for the interpreter
// lock, which the forking thread holds) is counted in the copy of IN_FLIGHT
// but will never leave it, and the child's `close` at exit would wait for
// it for good. So the child keeps only the forking thread's own releases,
// which end as they would have in the parent.
void forked_child() noexcept { IN_FLIGHT.store(OWN_IN_FLIGHT, std::memory_order_seq_cst); }
[[maybe_unused]] const bool fork_handler_registered =
    ::pthread_atfork(nullptr, nullptr, &forked_child) == 0;

}  // namespace

const Host* install(const Host* host) noexcept { return HOST.exchange(host); }

void release(ffi::Imported& imported) noexcept {
  InFlight in_flight;
  if (EXITING.load(std::memory_order_seq_cst)) return;
  const Host* host = HOST.load();
  if (host == nullptr) {
    imported.release_all();
    return;
  }
  if (!host->initialized()) return;
  const int token = host->attach();
  imported.release_all();
  host->detach(token);
}

void release_ungated(ffi::Imported& imported) noexcept {
  InFlight in_flight;
  if (EXITING.load(std::memory_order_seq_cst)) return;
  imported.release_all();
}

void close() noexcept {
  EXITING.exchange(true, std::memory_order_seq_cst);
  for (std::uint64_t n = IN_FLIGHT.load(std::memory_order_seq_cst); n != 0;
       n = IN_FLIGHT.load(std::memory_order_seq_cst)) {
    IN_FLIGHT.wait(n);
  }
}

bool closed() noexcept { return EXITING.load(std::memory_order_seq_cst); }

}  // namespace velquorin::py::arrow::gate
