// Named, detached thread starts with asynchronous signals blocked.
#include "worker/thread.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>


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
  // A failure to name the thread changes nothing else about it.
  (void)pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

// Blocks, for its lifetime, every signal but the synchronous ones a thread
// must keep (a fault in the thread itself) and those the engine leaves
// open; the mask of the engine's own background threads.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (int kept : {SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
      sigdelset(&set, kept);
    }
    saved_ok_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() {
    if (saved_ok_) (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_{};
  bool saved_ok_ = false;
};

}  // namespace

std::expected<void, int> start_named(std::string_view name, std::move_only_function<void()> body) {
  // The kernel keeps 15 bytes and a terminating zero; a longer name is
  // refused whole, so it is cut here.
  auto start = std::make_unique<Start>(
      Start{std::string(name.substr(0, std::min<std::size_t>(name.size(), 15))), std::move(body)});
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(e);
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int created = 0;
  {
    SignalsBlocked blocked;
    created = pthread_create(&thread, &attr, &run, start.get());
  }
  (void)pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(created);
  (void)start.release();  // the thread owns it now
  return {};
}

}  // namespace velquorin::py::worker
