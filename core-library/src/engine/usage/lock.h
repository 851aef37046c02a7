// The advisory whole-file lock on the ledger's ".lock" that serialises the
// processes of one user: shared for reading, exclusive for updating. Each
// wait gives the held lock, which unlocks explicitly when dropped (before
// the descriptor is closed), so a child forked meanwhile cannot keep it. Only
// flock is used: fcntl and lockf locks would drop every lock the process
// holds on the file whenever any descriptor of it is closed.
#pragma once

#include <expected>

#include "core/os.h"

#include "engine/usage.h"

namespace velquorin::engine::usage::lock {

// A shared lock on the open lock file `fd`: tries at once, then sleeps 10 ms
// and doubles the sleep up to 100 ms between tries. LockBusy after 1 s; any
// failure other than a busy lock is returned at once. Blocks up to 1 s.
[[nodiscard]] std::expected<core::os::HeldLock, LedgerError> shared(int fd);

// An exclusive lock on `fd`: tries at once, and when another process holds
// it, waits for it in the kernel (a blocking flock on a helper thread that
// owns a duplicate of `fd`), so that the holder's release wakes this wait at
// once rather than at the next of a few sampled tries that a process
// locking again at once could always beat. Waits without limit until the
// counters' lock-wait deadline is set, then fails with LockBusy once it
// passes; the helper is then abandoned, and a lock it gets later is given
// back at once. Poisoned when the counters' mutex is marked failed. The
// counters' state is looked at every 50 ms. Must be called without holding
// state.mutex.
[[nodiscard]] std::expected<core::os::HeldLock, LedgerError> acquire(int fd, Shared& state);

}  // namespace velquorin::engine::usage::lock
