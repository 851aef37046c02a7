// The probe's check of a writable answer folder.
#include "engine/store/probe.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/os.h"
#include "engine/store.h"
#include "engine/store/folder.h"

namespace velquorin::engine::store::probe {

namespace {

// Fresh random bits per check; the clock stands in if the system has none.
std::uint64_t random_part() noexcept {
  std::uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return r;
}

}  // namespace

std::string probe_name(long pid, std::uint64_t random, std::uint64_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
  // overlap in the prepending insert of "literal" + std::to_string(...).
  std::string name = ".velquorin-probe-";
  name += std::to_string(pid);
  name += '-';
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(random >> shift) & 0xf]);
  name += '-';
  name += std::to_string(count);
  return name;
}

std::expected<void, error::Error> Probe::check() const {
  // Every check of the process takes its own number, so that runs probing
  // one folder at once never race for one name.
  static std::atomic<std::uint64_t> PROBES{0};

  if (auto made = folder::make(folder_, private_); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const std::filesystem::path database = folder_ / kDatabaseName;
  auto present = folder::exists(database);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present && !core::os::open(database, O_RDWR | O_NOFOLLOW | O_NONBLOCK)) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  const std::uint64_t count = PROBES.fetch_add(1);
  const std::filesystem::path file = folder_ / probe_name(getpid(), random_part(), count);
  if (!core::os::create_exclusive(file, 0666)) {
    return std::unexpected(error::RecordingNotWritten{});
  }
  if (!core::os::remove_file(file)) return std::unexpected(error::RecordingNotWritten{});
  return {};
}

}  // namespace velquorin::engine::store::probe
