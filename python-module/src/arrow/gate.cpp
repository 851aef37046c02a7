// The exit gate's bookkeeping: the in-flight count, the flag, the host.
#include "arrow/gate.h"

#include <atomic>
#include <cstdint>

#include "arrow/ffi.h"

namespace velquorin::py::arrow::gate {
namespace {

std::atomic<bool> EXITING{false};
std::atomic<std::uint64_t> IN_FLIGHT{0};
std::atomic<const Host*> HOST{nullptr};

// One release's place in the count; leaving it wakes `close` when it was
// the last.
class InFlight {
 public:
  InFlight() noexcept { IN_FLIGHT.fetch_add(1, std::memory_order_seq_cst); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (IN_FLIGHT.fetch_sub(1, std::memory_order_seq_cst) == 1) IN_FLIGHT.notify_all();
  }
};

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
