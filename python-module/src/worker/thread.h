// Starting the module's own threads: named, detached at once (a call thread
// is never joined), and born with the host's asynchronous signals blocked.
// Python-free; safe to call with or without the interpreter lock.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <utility>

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
[[nodiscard]] std::expected<void, int> start_named(std::string_view name,
                                                   std::move_only_function<void()> body);

// A thread that someone may wait for, or leave to run on its own: joined by
// join(), detached by detach() or when the handle goes. (A std::thread
// destroyed while joinable ends the process, and the engine's join handle
// waits in its destructor; neither fits a thread whose owner may be
// dropped by the interpreter at any moment.)
class Joinable {
 public:
  explicit Joinable(unsigned long thread) noexcept : thread_(thread), live_(true) {}
  Joinable(const Joinable&) = delete;
  Joinable& operator=(const Joinable&) = delete;
  Joinable(Joinable&& other) noexcept
      : thread_(other.thread_), live_(std::exchange(other.live_, false)) {}
  Joinable& operator=(Joinable&& other) noexcept {
    if (this != &other) {
      detach();
      thread_ = other.thread_;
      live_ = std::exchange(other.live_, false);
    }
    return *this;
  }
  ~Joinable() { detach(); }

  // Waits until the thread has ended; nothing for a handle already joined
  // or detached. Blocks: release the interpreter lock around it.
  void join();
  // Lets the thread run to its end on its own.
  void detach() noexcept;

 private:
  unsigned long thread_ = 0;  // a pthread_t
  bool live_ = false;
};

// As start_named, but the thread is joinable and names itself with the
// whole of `name` where the system takes it (Linux keeps 15 bytes: then
// the first 15); a naming failure never fails the start.
[[nodiscard]] std::expected<Joinable, int> start_joinable(std::string_view name,
                                                          std::move_only_function<void()> body);

}  // namespace velquorin::py::worker
