// The channel through which the threads of one call hand values to each
// other: an unbounded first-in, first-out queue with any number of senders
// and one receiver, built from one mutex and one condition variable so that
// it holds no state outside the process that created it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error_shape.h"

namespace velquorin::engine::fork_safe {

// Why a timed receive gave no value. Each kind is one fixed sentence, so
// the error holds only its kind.
struct [[nodiscard]] RecvTimeoutError {
  enum class Kind : std::uint8_t {
    // The duration passed; senders remain.
    Timeout,
    // The queue is empty and no sender is left.
    Disconnected,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (fork_safe::message of the kind).
  std::string message() const;
  friend bool operator==(const RecvTimeoutError&, const RecvTimeoutError&) = default;
};
static_assert(core::error_shape::ModuleError<RecvTimeoutError>);

constexpr std::string_view message(RecvTimeoutError::Kind kind) noexcept {
  switch (kind) {
    case RecvTimeoutError::Kind::Timeout:
      return "the wait for a value timed out";
    case RecvTimeoutError::Kind::Disconnected:
      return "the channel is empty and has no sender left";
  }
  std::unreachable();
}

inline std::string RecvTimeoutError::message() const {
  return std::string(fork_safe::message(value));
}

// The longest single condition-variable wait; longer waits loop.
inline constexpr std::chrono::nanoseconds kLongestSlice = std::chrono::hours(24);

template <class T>
struct State {
  std::deque<T> queue;
  // Live Sender handles.
  std::size_t senders = 1;
  // False from the moment the Receiver is dropped; then nothing is queued.
  bool receiver_alive = true;
};

template <class T>
struct Shared {
  std::mutex mutex;
  State<T> state;  // guarded by mutex
  // Receivers wait here for a value or for the last sender to go.
  std::condition_variable ready;
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

// One sending handle. Copying it (or clone()) adds a sender; a moved-from
// handle counts for nothing. Thread-safe; a send never waits for anything but
// the channel's lock.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->state.senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  Sender clone() const { return Sender(*this); }

  // Queues `value` and wakes one waiting receiver. When the receiver is
  // gone the very value comes back as the error and nothing else happens.
  [[nodiscard]] std::expected<void, T> send(T value) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->state.receiver_alive) return std::unexpected<T>(std::move(value));
      shared_->state.queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() noexcept {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->state.senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<Shared<T>> shared_;
};

// The one receiving handle; move-only. Receive operations are const so that
// several threads may receive from one Receiver at once; each value goes to
// exactly one of them.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  // Refuses later sends and destroys what is still queued, with the lock
  // released so that a value's destructor may itself use the channel.
  ~Receiver() { close(); }

  // Blocks until a value arrives; nothing once the queue is empty and no
  // sender is left. Values queued before the last sender went are still given
  // out, in order.
  std::optional<T> recv() const {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] {
      return !shared_->state.queue.empty() || shared_->state.senders == 0;
    });
    return take_front();
  }

  // As recv, waiting at most `d` counted from the call. A queued value is
  // always given before either error; Disconnected may come before `d`.
  [[nodiscard]] std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::nanoseconds d) const {
    std::unique_lock lock(shared_->mutex);
    const auto start = std::chrono::steady_clock::now();
    State<T>& s = shared_->state;
    while (s.queue.empty() && s.senders > 0) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= d) break;
      // Bounded so that a huge duration cannot overflow the wake-up instant.
      shared_->ready.wait_for(lock, std::min<std::chrono::nanoseconds>(d - elapsed, kLongestSlice));
    }
    if (auto front = take_front()) return std::move(*front);
    return std::unexpected(RecvTimeoutError{s.senders == 0 ? RecvTimeoutError::Kind::Disconnected
                                                           : RecvTimeoutError::Kind::Timeout});
  }

  // Test hook: the channel's lock, for a test that forks while another
  // thread holds it.
  std::mutex& lock_for_test() const noexcept { return shared_->mutex; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}

  // Caller holds the lock.
  std::optional<T> take_front() const {
    std::deque<T>& q = shared_->state.queue;
    if (q.empty()) return std::nullopt;
    std::optional<T> front(std::move(q.front()));
    q.pop_front();
    return front;
  }

  void close() noexcept {
    if (!shared_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->state.receiver_alive = false;
      left.swap(shared_->state.queue);
    }
    left.clear();
    shared_.reset();
  }

  std::shared_ptr<Shared<T>> shared_;
};

// A new empty channel: one sender, the receiver alive.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace velquorin::engine::fork_safe
