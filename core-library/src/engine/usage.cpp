// Usage counters, their write-behind thread and the flush at process exit;
// month texts and the checks of ledger objects.
#include "engine/usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/ascii.h"
#include "engine/process.h"
#include "engine/usage/storage.h"
#include "engine/workers.h"

namespace velquorin::engine::usage {

namespace {

namespace fs = std::filesystem;
using counts::Counts;
using Kind = LedgerError::Kind;
using std::chrono::steady_clock;

// How long the drop and the exit flush wait for the ledger lock.
constexpr std::chrono::seconds kLockWaitAtStop{1};

// The least time from the end of one round of ledger updates to the start
// of the next while the counters live. A process waiting for the ledger
// lock is woken when this writer releases it, but a writer that always has
// amounts pending and locks again at once could win every time, and a
// process being dropped meanwhile would give up and lose its last amounts.
// Amounts counted during the pause merge into one update, so a busy engine
// rewrites its month file at most about 20 times a second.
constexpr std::chrono::milliseconds kPauseBetweenUpdates{50};

std::atomic<WallClock> wall_clock{nullptr};

std::int64_t system_seconds() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An unsigned decimal of ASCII digits whose first digit may be one "+".
std::optional<std::uint64_t> small_decimal(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  return core::ascii::parse_u64(text);
}

// Marks the counters' mutex failed when an internal fault unwinds through a
// section that holds it.
class PoisonOnFault {
 public:
  explicit PoisonOnFault(Shared& shared) noexcept
      : shared_(shared), faults_(std::uncaught_exceptions()) {}
  PoisonOnFault(const PoisonOnFault&) = delete;
  PoisonOnFault& operator=(const PoisonOnFault&) = delete;
  ~PoisonOnFault() {
    if (std::uncaught_exceptions() > faults_) shared_.poisoned = true;
  }

 private:
  Shared& shared_;
  int faults_;
};

// ---- the flush at process exit --------------------------------------------

// The counters of this process that keep a ledger. Per process: a forked
// child starts with an empty list and never sees its parent's counters.
struct ExitList {
  std::mutex mutex;
  // Guarded by mutex; entries of dropped counters expire.
  std::vector<std::weak_ptr<Shared>> entries;
};

process::Guarded<ExitList>& exit_lists() {
  static process::Guarded<ExitList>* cell = new process::Guarded<ExitList>();
  return *cell;
}

std::shared_ptr<ExitList> exit_list() {
  return exit_lists().current(process::current(),
                              [] { return std::make_shared<ExitList>(); });
}

// Takes `m` within the deadline, or gives up: at exit a lock left held by a
// thread that will never run again must not hang the process.
bool lock_before(std::mutex& m, steady_clock::time_point deadline) {
  for (;;) {
    if (m.try_lock()) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Run by exit() (and so at the end of an interpreter's exit): each live
// counters object of this process stops its writer with the lock-wait
// deadline set, and the flush waits, bounded, for the writer to write what
// is pending. Nothing is joined or destroyed: the drop still does that.
void flush_at_exit() noexcept {
  try {
    const steady_clock::time_point deadline = steady_clock::now() + kLockWaitAtStop;
    std::shared_ptr<ExitList> list = exit_list();
    std::vector<std::shared_ptr<Shared>> live;
    if (!lock_before(list->mutex, deadline)) return;
    {
      std::lock_guard guard(list->mutex, std::adopt_lock);
      for (const auto& entry : list->entries) {
        if (auto shared = entry.lock()) live.push_back(std::move(shared));
      }
    }
    for (const auto& shared : live) {
      if (!lock_before(shared->mutex, deadline)) continue;
      std::unique_lock guard(shared->mutex, std::adopt_lock);
      Queue& q = shared->queue;
      if (shared->poisoned || !q.writer || q.writer_done) continue;
      q.stop = true;
      if (!q.lock_wait_deadline || *q.lock_wait_deadline > deadline) q.lock_wait_deadline = deadline;
      shared->wake.notify_all();
      // The writer gives up the lock wait at the deadline; a little more
      // lets it record that and end.
      if (!shared->wake.wait_until(guard, deadline + std::chrono::milliseconds(200),
                                   [&] { return q.writer_done || shared->poisoned; })) {
        continue;
      }
      // A writer that is done only returns now: join it, so that it is not
      // left running while the process tears down.
      std::unique_ptr<std::thread> writer = q.writer_done ? std::move(q.writer) : nullptr;
      guard.unlock();
      if (writer && writer->joinable()) writer->join();
    }
  } catch (...) {
    // Nothing may escape at exit.
  }
}

void register_for_exit(const std::shared_ptr<Shared>& shared) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(flush_at_exit); });
  std::shared_ptr<ExitList> list = exit_list();
  std::lock_guard guard(list->mutex);
  std::erase_if(list->entries, [](const std::weak_ptr<Shared>& e) { return e.expired(); });
  list->entries.push_back(shared);
}

// Tells the user, once per process, that the ledger stopped counting and
// why: no call reports it (facts and totals go on as before), so without
// this line the ledger would undercount unnoticed. One write of at most a
// few hundred bytes, no allocation; never called under the counters' lock.
void report_stopped_counting(std::string_view why) noexcept {
  static std::atomic<std::uint64_t> reported_by{0};
  const std::uint64_t me = process::current().packed();
  if (reported_by.exchange(me) == me) return;
  constexpr std::string_view kPrefix = "velquorin: the usage ledger stopped counting: ";
  char line[512];
  std::size_t n = 0;
  const auto append = [&](std::string_view part) {
    const std::size_t room = sizeof(line) - 1 - n;
    const std::size_t take = part.size() < room ? part.size() : room;
    std::memcpy(line + n, part.data(), take);
    n += take;
  };
  append(kPrefix);
  append(why);
  line[n++] = '\n';
  const char* p = line;
  while (n > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, n);
    if (written <= 0) return;
    p += written;
    n -= static_cast<std::size_t>(written);
  }
}

constexpr std::string_view kNoWriter = "its writer thread could not be started";
constexpr std::string_view kOverflow = "a count would pass 2^64 - 1";

[[nodiscard]] error::Error poisoned_error() { return error::Defect{"usage counter lock poisoned"}; }
[[nodiscard]] error::Error overflow_error() {
  return error::Defect{"request attempt count overflow"};
}

}  // namespace

// ---- months -----------------------------------------------------------------

Month Month::of_seconds(std::int64_t seconds) noexcept {
  // Days to a civil date (the proleptic Gregorian calendar), in eras of 400
  // years that start on 1 March.
  const std::int64_t days = seconds < 0 ? 0 : seconds / 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  Month m;
  std::size_t n = core::ascii::write_decimal(m.bytes_.data(), static_cast<std::uint64_t>(year), 4);
  m.bytes_[n++] = '-';
  n += core::ascii::write_decimal(m.bytes_.data() + n, static_cast<std::uint64_t>(month), 2);
  m.size_ = static_cast<std::uint8_t>(n);
  return m;
}

WallClock exchange_wall_clock(WallClock next) noexcept { return wall_clock.exchange(next); }

Month month_now() noexcept {
  const WallClock clock = wall_clock.load(std::memory_order_relaxed);
  return Month::of_seconds(clock != nullptr ? clock() : system_seconds());
}

bool recognized_month(std::string_view name) noexcept {
  if (name.size() != 12 || name[4] != '-' || name.substr(7) != ".json") return false;
  const std::optional<std::uint64_t> year = small_decimal(name.substr(0, 4));
  const std::optional<std::uint64_t> month = small_decimal(name.substr(5, 2));
  return year && *year >= 1 && *year <= 9999 && month && *month >= 1 && *month <= 12;
}

// ---- errors -----------------------------------------------------------------

LedgerError LedgerError::system(const core::os::Error& e) noexcept {
  if (e.number == ELOOP) return of(Kind::UnsafeObject);
  return LedgerError{Kind::System, e.number};
}

Category LedgerError::category() const noexcept {
  switch (kind) {
    case Kind::System:
      if (number == EACCES || number == EPERM) return Category::PermissionDenied;
      if (number == ETIMEDOUT) return Category::TimedOut;
      return Category::Other;
    case Kind::UnsafeMode:
    case Kind::UnsafeOwner:
      return Category::PermissionDenied;
    case Kind::UnsafeObject:
    case Kind::IdentityChanged:
    case Kind::UsagePath:
    case Kind::Overflow:
    case Kind::InvalidFile:
      return Category::InvalidData;
    case Kind::LockBusy:
      return Category::TimedOut;
    case Kind::Poisoned:
      return Category::Other;
  }
  std::unreachable();
}

std::string LedgerError::message() const {
  switch (kind) {
    case Kind::System:
      return std::strerror(number);
    case Kind::UnsafeMode:
      return "unsafe usage mode";
    case Kind::UnsafeObject:
      return "unsafe usage object";
    case Kind::UnsafeOwner:
      return "unsafe usage owner";
    case Kind::IdentityChanged:
      return "usage identity changed";
    case Kind::UsagePath:
      return "usage path";
    case Kind::Overflow:
      return "usage overflow";
    case Kind::LockBusy:
      return "usage lock busy";
    case Kind::Poisoned:
      return "usage counter lock poisoned";
    case Kind::InvalidFile:
      return "invalid month file";
  }
  std::unreachable();
}

// ---- checks -------------------------------------------------------------------

std::expected<void, LedgerError> verify_identity(const fs::path& path, int fd, bool folder) {
  auto examined = core::os::link_status(path);
  if (!examined) return std::unexpected(LedgerError::system(examined.error()));
  const mode_t type = examined->st_mode & S_IFMT;
  if (type != (folder ? S_IFDIR : S_IFREG)) {
    return std::unexpected(LedgerError::of(Kind::UnsafeObject));
  }
  auto opened = core::os::status(fd);
  if (!opened) return std::unexpected(LedgerError::system(opened.error()));
  if (!core::os::same_object(*examined, *opened)) {
    return std::unexpected(LedgerError::of(Kind::IdentityChanged));
  }
  return {};
}

namespace {

// Owner, then permission bits, of an opened and verified object.
[[nodiscard]] std::expected<void, LedgerError> verify_owner_and_mode(int fd, mode_t bits) {
  auto opened = core::os::status(fd);
  if (!opened) return std::unexpected(LedgerError::system(opened.error()));
  if (!core::os::owned_by_me(*opened)) return std::unexpected(LedgerError::of(Kind::UnsafeOwner));
  if (core::os::permission_bits(*opened) != bits) {
    return std::unexpected(LedgerError::of(Kind::UnsafeMode));
  }
  return {};
}

}  // namespace

std::expected<core::os::UniqueFd, LedgerError> open_verified(const fs::path& path, bool folder,
                                                             mode_t bits) {
  auto fd = core::os::open_no_follow(path, folder);
  if (!fd) {
    // A link (or, for a folder, anything but a folder) at the path.
    if (folder && fd.error().number == ENOTDIR) {
      return std::unexpected(LedgerError::of(Kind::UnsafeObject));
    }
    return std::unexpected(LedgerError::system(fd.error()));
  }
  if (auto same = verify_identity(path, fd->get(), folder); !same) {
    return std::unexpected(same.error());
  }
  if (auto fine = verify_owner_and_mode(fd->get(), bits); !fine) {
    return std::unexpected(fine.error());
  }
  return *std::move(fd);
}

std::expected<void, LedgerError> verify_private_file(const fs::path& path, int fd) {
  if (auto same = verify_identity(path, fd, false); !same) return same;
  return verify_owner_and_mode(fd, 0600);
}

std::expected<StableLock, LedgerError> open_stable_lock(const fs::path& path) {
  bool created = true;
  auto fd = core::os::create_exclusive(path, 0600);
  if (!fd && fd.error().number == EEXIST) {
    created = false;
    fd = core::os::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  }
  if (!fd) return std::unexpected(LedgerError::system(fd.error()));
  if (auto fine = verify_private_file(path, fd->get()); !fine) {
    return std::unexpected(fine.error());
  }
  return StableLock{*std::move(fd), created};
}

// ---- the writer -----------------------------------------------------------------

void write_behind(fs::path folder, std::shared_ptr<Shared> shared) {
  workers::enter();
  std::unique_lock guard(shared->mutex, std::defer_lock);
  try {
    guard.lock();
    Queue& q = shared->queue;
    std::optional<steady_clock::time_point> last_round;
    for (;;) {
      shared->wake.wait(guard, [&] { return shared->poisoned || !q.pending.empty() || q.stop; });
      if (shared->poisoned || q.pending.empty()) break;
      if (last_round && !q.stop) {
        // Other processes get their turn at the lock; the drop ends the
        // pause, so the last amounts go at once.
        shared->wake.wait_until(guard, *last_round + kPauseBetweenUpdates,
                                [&] { return shared->poisoned || q.stop; });
        if (shared->poisoned) break;
        if (q.pending.empty()) continue;
      }
      std::vector<Pending> taken;
      taken.swap(q.pending);
      guard.unlock();
      bool failed = false;
      for (const Pending& entry : taken) {
        if (auto written = storage::update(folder, entry.month.text(), entry.counts, *shared);
            !written) {
          failed = true;
          report_stopped_counting(written.error().message());
          break;
        }
      }
      last_round = steady_clock::now();
      guard.lock();
      if (shared->poisoned) break;
      if (failed) {
        q.failed = true;
        q.pending.clear();
      }
      shared->wake.notify_all();
    }
    q.writer_done = true;
    shared->wake.notify_all();
  } catch (...) {
    // An internal fault ends the writer; the ledger is given up so that no
    // amount waits for a writer that is gone.
    if (!guard.owns_lock()) guard.lock();
    if (!shared->poisoned) {
      shared->queue.failed = true;
      shared->queue.pending.clear();
    }
    shared->queue.writer_done = true;
    shared->wake.notify_all();
    guard.unlock();
    report_stopped_counting("an internal fault ended its writer thread");
  }
}

// ---- the counters -------------------------------------------------------------

std::expected<void, error::Error> Counters::AttemptLock::count(bool is_retry) noexcept {
  if (!lock_.owns_lock()) return std::unexpected(error::Defect{"an attempt was counted twice"});
  Queue& q = shared_->queue;
  const std::uint64_t r = is_retry ? 1 : 0;
  std::uint64_t sent, retries;
  if (__builtin_add_overflow(q.totals.requests_sent, 1, &sent) ||
      __builtin_add_overflow(q.totals.retries, r, &retries)) {
    lock_.unlock();
    return std::unexpected(overflow_error());
  }
  Pending* last = nullptr;
  std::uint64_t last_sent = 0, last_retries = 0;
  Month month;
  if (ledger_) {
    month = month_now();
    if (!q.pending.empty() && q.pending.back().month == month) {
      last = &q.pending.back();
      if (__builtin_add_overflow(last->counts.requests_sent, 1, &last_sent) ||
          __builtin_add_overflow(last->counts.retries, r, &last_retries)) {
        lock_.unlock();
        return std::unexpected(overflow_error());
      }
    }
  }
  q.totals.requests_sent = sent;
  q.totals.retries = retries;
  if (!ledger_) {
    lock_.unlock();
    return {};
  }
  if (!q.failed) {
    if (last != nullptr) {
      last->counts.requests_sent = last_sent;
      last->counts.retries = last_retries;
    } else {
      // lock_for_attempt reserved the room: this never allocates.
      q.pending.push_back(Pending{month, Counts{1, r, 0, 0, 0}});
    }
  }
  const bool gives_up = !q.failed && (writer_failed_ || !q.writer);
  if (writer_failed_ || !q.writer) {
    q.failed = true;
    q.pending.clear();
  } else {
    shared_->wake.notify_all();
  }
  lock_.unlock();
  if (gives_up) report_stopped_counting(kNoWriter);
  return {};
}

std::shared_ptr<Counters> Counters::make(std::optional<fs::path> folder) {
  auto counters = std::make_shared<Counters>(Token{}, std::move(folder));
  if (counters->folder_) register_for_exit(counters->shared_);
  return counters;
}

Counters::Counters(Token, std::optional<fs::path> folder)
    : folder_(std::move(folder)),
      shared_(std::make_shared<Shared>()),
      process_(process::current()) {}

Counters::~Counters() {
  if (process::current() != process_) {
    // A forked child holding its parent's counters: the writer thread and
    // whoever held the mutex at the fork do not exist here. Neither join
    // nor lock; leave the state (and its thread handle) alone for good.
    process::keep_from_ancestor(shared_);
    return;
  }
  std::unique_ptr<std::thread> writer;
  {
    std::unique_lock guard(shared_->mutex);
    Queue& q = shared_->queue;
    if (shared_->poisoned) {
      if (q.writer) q.writer.release()->detach();
      return;
    }
    q.stop = true;
    if (!q.lock_wait_deadline) q.lock_wait_deadline = steady_clock::now() + kLockWaitAtStop;
    writer = std::move(q.writer);
  }
  shared_->wake.notify_all();
  if (writer && writer->joinable()) writer->join();
}

bool Counters::start_writer_locked() {
  try {
    const workers::SignalsBlocked blocked;
    shared_->queue.writer = std::make_unique<std::thread>(write_behind, *folder_, shared_);
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Counters::add(const Counts& delta) {
  std::string_view gave_up;
  {
    std::lock_guard guard(shared_->mutex);
    if (shared_->poisoned) return;
    gave_up = add_locked(delta);
  }
  if (!gave_up.empty()) report_stopped_counting(gave_up);
}

std::string_view Counters::add_locked(const Counts& delta) {
  PoisonOnFault poison(*shared_);
  Queue& q = shared_->queue;
  bool overflow = false;
  if (const std::optional<Counts> sum = q.totals.checked_add(delta)) {
    q.totals = *sum;
  } else {
    overflow = true;
  }
  if (!folder_ || q.failed) return {};
  const Month month = month_now();
  if (!q.pending.empty() && q.pending.back().month == month) {
    if (const std::optional<Counts> sum = q.pending.back().counts.checked_add(delta)) {
      q.pending.back().counts = *sum;
    } else {
      overflow = true;
    }
  } else {
    q.pending.push_back(Pending{month, delta});
  }
  bool writer = q.writer != nullptr;
  if (!writer) writer = start_writer_locked();
  if (overflow || !writer) {
    q.failed = true;
    q.pending.clear();
    return overflow ? kOverflow : kNoWriter;
  }
  shared_->wake.notify_all();
  return {};
}

void Counters::cache_answer() { add(Counts{0, 0, 0, 0, 1}); }

void Counters::live_reply(std::optional<core::result::Usage> usage) {
  {
    std::lock_guard guard(shared_->mutex);
    if (shared_->poisoned) return;
    Queue& q = shared_->queue;
    ++(usage ? q.replies_with_usage : q.replies_without_usage);
  }
  if (usage) add(Counts{0, 0, usage->input_tokens, usage->output_tokens, 0});
}

void Counters::answered_by(std::string_view model) {
  std::lock_guard guard(shared_->mutex);
  if (shared_->poisoned) return;
  PoisonOnFault poison(*shared_);
  Queue& q = shared_->queue;
  if (q.first_model.empty()) {
    q.first_model = model;
  } else if (q.first_model != model) {
    q.other_models = true;
  }
}

std::expected<void, error::Error> Counters::check_startup() {
  if (!folder_) return {};
  Startup state = startup_.load(std::memory_order_acquire);
  if (state == Startup::NotRun) {
    std::lock_guard guard(startup_mutex_);
    state = startup_.load(std::memory_order_acquire);
    if (state == Startup::NotRun) {
      auto read = storage::read(*folder_, month_now().text());
      if (read || read.error().source.kind == Kind::LockBusy) {
        state = Startup::Passed;
      } else {
        startup_message_ = read.error().sentence();
        state = Startup::Failed;
      }
      startup_.store(state, std::memory_order_release);
    }
  }
  // The message is written once, before the release store of Failed.
  if (state == Startup::Failed) return std::unexpected(error::Folder{startup_message_});
  return {};
}

std::expected<Counters::AttemptLock, error::Error> Counters::lock_for_attempt() {
  if (auto ready = check_startup(); !ready) return std::unexpected(std::move(ready.error()));
  std::unique_lock guard(shared_->mutex);
  if (shared_->poisoned) return std::unexpected(poisoned_error());
  PoisonOnFault poison(*shared_);
  Queue& q = shared_->queue;
  bool writer_failed = false;
  if (folder_) {
    q.pending.reserve(q.pending.size() + 1);
    if (!q.writer && !q.failed && !start_writer_locked()) writer_failed = true;
  }
  return AttemptLock(std::move(guard), shared_.get(), folder_.has_value(), writer_failed);
}

Counts Counters::totals() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->queue.totals;
}

Answering Counters::answering() const {
  std::lock_guard guard(shared_->mutex);
  const Queue& q = shared_->queue;
  return Answering{q.first_model, q.other_models, q.replies_with_usage, q.replies_without_usage};
}

}  // namespace velquorin::engine::usage
