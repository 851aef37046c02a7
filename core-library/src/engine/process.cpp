// The process-id query of the per-process cells and the list of the boxes
// they keep from ancestors.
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
// Forks since the first process of this line registered the handler; a
// child counts one more than its parent.
std::atomic<std::uint32_t> generation{0};

void forked() noexcept {
  known_pid.store(0, std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Id current() noexcept {
  std::uint32_t pid = known_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    // Registered before the first id is kept (and so before any cell holds
    // a value), so that no child can inherit a value without the handler
    // that gives it a generation of its own.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &forked) == 0;
    pid = static_cast<std::uint32_t>(::getpid());
    if (registered) known_pid.store(pid, std::memory_order_relaxed);
  }
  return Id{pid, generation.load(std::memory_order_relaxed)};
}

namespace detail {

namespace {

// The head of the kept boxes: a process-wide root, never cleared.
std::atomic<Inherited*> kept{nullptr};

}  // namespace

void keep_inherited(Inherited* box) noexcept {
  Inherited* head = kept.load(std::memory_order_relaxed);
  do {
    box->next_kept = head;
  } while (!kept.compare_exchange_weak(head, box, std::memory_order_release,
                                       std::memory_order_relaxed));
}

}  // namespace detail

}  // namespace velquorin::engine::process
