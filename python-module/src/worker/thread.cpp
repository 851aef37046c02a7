// Named, detached thread starts with asynchronous signals blocked.
#include "worker/thread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "engine/workers.h"

namespace velquorin::py::worker {
namespace {

// What the new thread receives: its name and its body, owned by the thread
// once it has started.
struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* run(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // A failure to name the thread changes nothing else about it. A name the
  // system refuses whole (too long) is cut to the kernel's 15 bytes.
  if (pthread_setname_np(pthread_self(), start->name.c_str()) != 0 && start->name.size() > 15) {
    (void)pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

// Starts `body` on a new thread, detached or joinable, with the signals
// blocked around the creation; gives the thread or the system's error.
[[nodiscard]] std::expected<pthread_t, int> started(std::string name,
                                                    std::move_only_function<void()> body,
                                                    bool detached) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(e);
  if (detached) (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int created = 0;
  {
    const ::velquorin::engine::workers::SignalsBlocked blocked;
    created = pthread_create(&thread, &attr, &run, start.get());
  }
  (void)pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(created);
  (void)start.release();  // the thread owns it now
  return thread;
}

}  // namespace

std::expected<void, int> start_named(std::string_view name, std::move_only_function<void()> body) {
  // The kernel keeps 15 bytes and a terminating zero; a longer name is
  // refused whole, so it is cut here.
  auto thread = started(std::string(name.substr(0, std::min<std::size_t>(name.size(), 15))),
                        std::move(body), true);
  if (!thread) return std::unexpected(thread.error());
  return {};
}

void Joinable::join() {
  if (!std::exchange(live_, false)) return;
  (void)pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

void Joinable::detach() noexcept {
  if (!std::exchange(live_, false)) return;
  (void)pthread_detach(static_cast<pthread_t>(thread_));
}

std::expected<Joinable, int> start_joinable(std::string_view name,
                                            std::move_only_function<void()> body) {
  static_assert(sizeof(pthread_t) == sizeof(unsigned long));
  auto thread = started(std::string(name), std::move(body), false);
  if (!thread) return std::unexpected(thread.error());
  return Joinable(static_cast<unsigned long>(*thread));
}

}  // namespace velquorin::py::worker
