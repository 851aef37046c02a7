// Starting the module's own threads: named, detached at once (a call thread
// is never joined), and born with the host's asynchronous signals blocked.
// Python-free; safe to call with or without the interpreter lock.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

namespace velquorin::py::worker {

// Starts a detached thread that names itself `name` (at most 15 bytes
// survive: the kernel's limit) and then runs `body`. The signals the engine's
// background threads keep closed are blocked in the calling thread around
// the creation and restored after, so the new thread never runs a moment
// with Ctrl-C open: the interrupt stays with the host's waiting thread, and
// no system call of the call (a scheduler wait, a request) sees EINTR.
//
// The name is the only thread setting; the stack is the system's default.
// Gives the system's error number when the thread cannot start; `body` is
// then destroyed on the calling thread without having run.
//
// `body` must not let an exception escape (that ends the process); the
// callers trap everything themselves.
std::expected<void, int> start_named(std::string_view name, std::move_only_function<void()> body);

}  // namespace velquorin::py::worker
