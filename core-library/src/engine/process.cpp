// The process-id query of the per-process cells.
#include "engine/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace velquorin::engine::process {

namespace {

// This process's id once asked, 0 before. The C library no longer caches
// it, and every use of a per-process cell asks (several times per request,
// some under the usage counters' lock), so it is kept here and forgotten in
// a child forked through fork(), which runs the handler below.
std::atomic<std::uint32_t> known_pid{0};

void forget_pid() noexcept { known_pid.store(0, std::memory_order_relaxed); }

}  // namespace

std::uint32_t current_pid() noexcept {
  std::uint32_t pid = known_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // Registered before the first id is kept, so that no child can inherit a
  // kept id without the handler that forgets it.
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &forget_pid) == 0;
  pid = static_cast<std::uint32_t>(::getpid());
  if (registered) known_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace velquorin::engine::process
