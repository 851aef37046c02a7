// Values shared by every thread of one process that a forked child must not
// take over: the process limits, the send-budget counts, each engine's
// runtime state. A child inherits its parent's memory but none of its
// threads, so the parent's value (its thread handles, pool, locks) is of no
// use there and must not be destroyed there either: the child builds its own
// and leaks the parent's.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace velquorin::engine::process {

// Who a process is to a per-process cell: its id, and how many forks lie
// between it and the first process of its line that used a cell. A pid is
// not enough: a grandchild whose pid was recycled from a dead ancestor
// would take that ancestor's values (its limits, counters) for its own.
// Every ancestor whose memory a process inherited has a lower generation.
struct Id {
  std::uint32_t pid = 0;
  std::uint32_t generation = 0;
  friend bool operator==(Id, Id) = default;

  // One word for an atomic; 0 is no process (no pid is 0).
  std::uint64_t packed() const noexcept {
    return (std::uint64_t{generation} << 32) | std::uint64_t{pid};
  }
};

// The calling process's identity.
Id current() noexcept;

namespace detail {

// A value box that a cell holds. A box built by an ancestor is neither
// destroyed nor freed in a descendant (its threads and locks are not
// there); it is kept on one process-wide list instead, so that it stays
// reachable on purpose rather than lost, and a leak checker tells the two
// apart.
struct Inherited {
  Inherited* next_kept = nullptr;
};

// Puts `box` on the list of kept boxes. Takes no lock and never allocates.
void keep_inherited(Inherited* box) noexcept;

template <class T>
struct Box : Inherited {
  explicit Box(std::shared_ptr<T> v) noexcept : value(std::move(v)) {}
  std::shared_ptr<T> value;
};

}  // namespace detail

// Keeps `value`, a value of an ancestor process that this process must
// neither destroy nor release (its threads and locks are not here), for
// the life of the process, on the list of kept boxes. Allocates one box.
template <class T>
void keep_from_ancestor(std::shared_ptr<T> value) {
  detail::keep_inherited(new detail::Box<T>(std::move(value)));
}

// A cell holding one value for exactly one process id. Thread-safe: any
// number of threads may call current() at once; after the first build a use
// takes no lock. The cell never destroys a value built by another process.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  // Drops the value only when this process built it; a parent's value seen
  // from a forked child is left alone.
  ~Guarded() {
    detail::Box<T>* box = value_.load(std::memory_order_acquire);
    if (box == nullptr) return;
    if (owner_.load(std::memory_order_acquire) == process::current().packed()) {
      delete box;
    } else {
      detail::keep_inherited(box);
    }
  }

  // The value for process `process`, built by `build` on this process's first
  // use. `build` gives std::expected<std::shared_ptr<T>, E> (never a null
  // pointer); `wait` gives std::expected<void, E> and is run while another
  // thread of this process builds: it either yields (and cannot fail) or
  // waits a slice through the call's stop handle. The error of either is
  // returned; after a failed or faulted build the cell is as it was, so the
  // next use tries again.
  template <class Wait, class Build>
  std::invoke_result_t<Build&> current(Id process, Wait&& wait, Build&& build) {
    const std::uint64_t pid = process.packed();
    while (true) {
      // Fast path of every use after the first.
      if (owner_.load(std::memory_order_acquire) == pid) {
        if (detail::Box<T>* box = value_.load(std::memory_order_acquire)) return box->value;
      }
      std::uint64_t marker = initialising_.load(std::memory_order_acquire);
      if (marker == pid) {
        // Another thread of this process is building.
        auto waited = wait();
        if (!waited) return std::unexpected(std::move(waited.error()));
        continue;
      }
      // 0, or the mark of a process that was building when this one was
      // forked from it: never waited for.
      if (!initialising_.compare_exchange_strong(marker, pid, std::memory_order_acq_rel)) {
        continue;
      }
      if (owner_.load(std::memory_order_acquire) == pid) {
        release_mark(pid);
        continue;
      }
      Mark mark{this, pid};
      auto built = build();
      if (!built) return built;  // the mark resets the cell
      // The replaced box (an ancestor's value) is kept, never destroyed.
      detail::Box<T>* replaced =
          value_.exchange(new detail::Box<T>(*built), std::memory_order_acq_rel);
      owner_.store(pid, std::memory_order_release);
      if (replaced != nullptr) detail::keep_inherited(replaced);
      return built;
    }
  }

  // As above for a value whose build cannot fail; a second thread of the
  // process yields the processor until the first has built it.
  template <class Build>
  std::shared_ptr<T> current(Id process, Build&& build) {
    struct Never {};
    auto got = current(
        process,
        []() -> std::expected<void, Never> {
          std::this_thread::yield();
          return {};
        },
        [&]() -> std::expected<std::shared_ptr<T>, Never> { return build(); });
    return std::move(*got);
  }

 private:
  // Clears this process's building mark on every way out of a build,
  // a fault included.
  struct Mark {
    Guarded* cell;
    std::uint64_t pid;
    ~Mark() { cell->release_mark(pid); }
  };

  void release_mark(std::uint64_t pid) noexcept {
    std::uint64_t expected = pid;
    initialising_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }

  // A heap box around the shared pointer so that the swap is one atomic
  // pointer store: it takes no lock that a fork could leave held.
  std::atomic<detail::Box<T>*> value_{nullptr};
  // Packed identities (Id::packed).
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<std::uint64_t> initialising_{0};
};

}  // namespace velquorin::engine::process
