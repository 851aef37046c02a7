// Reading and updating the usage ledger's month files.
#include "engine/usage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "core/json.h"
#include "core/utf8.h"
#include "engine/usage/lock.h"

namespace velquorin::engine::usage::storage {

namespace {

namespace fs = std::filesystem;
using counts::Counts;
using Kind = LedgerError::Kind;

// The only schema text is_schema accepts and the one month_file_text writes. A file naming any
// other schema fails to parse, and the read then refuses the whole ledger.
constexpr std::string_view kSchema = "velquorin.usage/1";
// The name a ReadFailure carries when the folder itself failed. sentence compares the name against
// it to pick the folder wording, so it must differ from every month file name and from kLockName.
constexpr std::string_view kFolderName = "usage directory";
// The file whose advisory lock serialises processes. A read only looks it up and never creates it,
// while update opens or creates it through open_stable_lock.
constexpr std::string_view kLockName = ".lock";
// One fixed temporary name, reused by every update. replace truncates it before writing, so longer
// leftovers from an earlier update cannot trail the new content.
constexpr std::string_view kTemporaryName = ".update.tmp";
// Starts every user-facing sentence. It is followed by either the entry's name or kFolderSubject.
constexpr std::string_view kPrefix = "cannot read the usage totals: ";
constexpr std::string_view kFolderSubject = "the usage folder that velquorin status names";

// The count members in their order, after "schema".
constexpr std::array<std::string_view, 5> kCountNames = {
    "requests_sent", "retries", "input_tokens", "output_tokens", "cache_answers"};

// Pointers into `c`, in the same order as kCountNames, so index i of both arrays names the same
// member. The pointers are valid only while `c` lives and let one loop fill or print all five
// counts.
std::array<std::uint64_t*, 5> members(Counts& c) noexcept {
  return {&c.requests_sent, &c.retries, &c.input_tokens, &c.output_tokens, &c.cache_answers};
}

// A count must be a JSON number that the parser classed as Unsigned. Any other kind, such as
// negative, fractional or exponent forms, gives nothing, and parse_month_file then refuses the
// file.
std::optional<std::uint64_t> count_of(const core::json::Json& v) {
  if (!v.is_number() || v.as_number().kind() != core::json::Number::Kind::Unsigned) {
    return std::nullopt;
  }
  return v.as_number().as_unsigned();
}

// Compares the decoded string, so an escaped spelling of the same schema text also matches.
bool is_schema(const core::json::Json& v) { return v.is_string() && v.as_string() == kSchema; }

template <class T>
std::unexpected<ReadFailure> fail(std::string_view name, T error) {
  return std::unexpected(ReadFailure::at(std::string(name), error));
}

// The folder's status as examined before it is opened: a folder owned by the
// effective user with permission bits exactly 0700.
[[nodiscard]] std::expected<void, LedgerError> check_folder_status(const struct stat& s) {
  // A status that is not a directory is UsagePath, which the sentences report as invalid contents
  // rather than as unsafe state.
  if (!S_ISDIR(s.st_mode)) return std::unexpected(LedgerError::of(Kind::UsagePath));
  if (!core::os::owned_by_me(s)) return std::unexpected(LedgerError::of(Kind::UnsafeOwner));
  // The bits must be exactly 0700: both wider modes such as 0755 and narrower ones such as 0500
  // are refused as UnsafeMode.
  if (core::os::permission_bits(s) != 0700) {
    return std::unexpected(LedgerError::of(Kind::UnsafeMode));
  }
  return {};
}

// The sum of every month file in name order and the counts of `month_name`
// (zero when absent); Overflow names the file at which the sum overflowed.
struct Summed {
  // Running checked sum over every file seen so far.
  Counts all;
  // Counts of the file whose name equals month_name, or zeros when none matched.
  Counts month;
  // Tells update whether the month file is new, which decides the extra fsyncs it makes before
  // replacing.
  bool month_exists = false;
};
// Adds each file's counts with checked_add, in the order given, which scan makes sorted by name.
// Overflow names the first file at which the total passes 2^64 - 1: a file holding kMax input
// tokens followed by one holding 1 fails at the second file.
[[nodiscard]] std::expected<Summed, ReadFailure> sum(const std::vector<MonthFile>& files,
                                                     std::string_view month_name) {
  Summed s;
  for (const MonthFile& f : files) {
    const std::optional<Counts> next = s.all.checked_add(f.counts);
    if (!next) return fail(f.name, LedgerError::of(Kind::Overflow));
    s.all = *next;
    // Names in one directory listing are distinct, so at most one file sets month.
    if (f.name == month_name) {
      s.month = f.counts;
      s.month_exists = true;
    }
  }
  return s;
}

// Atomic so a test may swap the hook while updates run on other threads. Only the pointer value is
// exchanged, so relaxed loads suffice.
std::atomic<HoldHook> hold_hook{nullptr};

// Appends ".json" and keeps the name only when recognized_month accepts it. A month text that
// could never name a month file therefore gives nothing, rather than a name that scan would never
// pick up.
std::optional<std::string> month_name_of(std::string_view month) {
  std::string name(month);
  name += ".json";
  if (!recognized_month(name)) return std::nullopt;
  return name;
}

}  // namespace

// ---- failures ---------------------------------------------------------------

std::string ReadFailure::text() const {
  // The wording depends only on the category: InvalidData gives "invalid contents", and every
  // other category gives "unsafe or unreadable state".
  return name + ": " +
         (source.category() == Category::InvalidData ? "invalid contents"
                                                     : "unsafe or unreadable state");
}

std::string ReadFailure::debug() const {
  return "ReadFailure { name: \"" + name + "\", source: " + source.message() + " }";
}

// The folder gets its descriptive subject, and any other entry its own name. InvalidData asks the
// user to move the entry away so counting restarts. Every other category asks them to make the
// entry private or move it.
std::string ReadFailure::sentence() const {
  const bool folder = name == kFolderName;
  std::string s(kPrefix);
  s += folder ? std::string(kFolderSubject) : name;
  if (source.category() == Category::InvalidData) {
    s += folder ? " has invalid contents. Move it aside, and counting starts again."
                : " has invalid contents. Move it out of the usage folder that velquorin "
                  "status names, and counting starts again.";
  } else {
    s += folder ? " has unsafe or unreadable state. Make it private to your user (folder "
                  "0700, files 0600), or move it aside."
                : " has unsafe or unreadable state. Make it private to your user (folder "
                  "0700, files 0600), or move it out of the usage folder that velquorin "
                  "status names.";
  }
  return s;
}

Category UpdateError::category() const noexcept {
  // Whichever alternative the variant holds decides the category; a ReadFailure answers with its
  // source's category.
  if (const auto* own = std::get_if<LedgerError>(&cause)) return own->category();
  return std::get<ReadFailure>(cause).source.category();
}

std::string UpdateError::message() const {
  // A ReadFailure answers with its text(), the entry name plus the category wording, not with its
  // source's own message.
  if (const auto* own = std::get_if<LedgerError>(&cause)) return own->message();
  return std::get<ReadFailure>(cause).text();
}

// ---- the month file -----------------------------------------------------------

std::string month_file_text(const Counts& c) {
  // members needs a mutable Counts, so the function works on a copy of the const argument.
  Counts copy = c;
  const auto values = members(copy);
  // The schema comes first, then the five counts in kCountNames order, with no spaces and a final
  // line feed. For counts {3, 2, 100, 7, 1} this gives exactly the line the round-trip test
  // expects.
  std::string text = "{\"schema\":\"";
  text += kSchema;
  text += '"';
  for (std::size_t i = 0; i < kCountNames.size(); ++i) {
    text += ",\"";
    text += kCountNames[i];
    text += "\":";
    // to_string of a uint64 prints plain decimal digits, so kMax becomes its 20-digit form, which
    // count_of reads back as Unsigned.
    text += std::to_string(*values[i]);
  }
  text += "}\n";
  return text;
}

std::optional<Counts> parse_month_file(std::string_view bytes) {
  // Any byte sequence that is not UTF-8, even inside a string, refuses the file before the JSON
  // parser sees it.
  if (!core::utf8::is_valid(bytes)) return std::nullopt;
  auto value = core::json::Json::parse(bytes);
  if (!value) return std::nullopt;
  Counts c;
  const auto slots = members(c);
  // The array form holds the schema followed by the five counts in kCountNames order, so it must
  // have exactly six items.
  if (value->is_array()) {
    const core::json::Array& items = value->as_array();
    if (items.size() != 1 + slots.size() || !is_schema(items[0])) return std::nullopt;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const std::optional<std::uint64_t> n = count_of(items[i + 1]);
      if (!n) return std::nullopt;
      *slots[i] = *n;
    }
    return c;
  }
  if (!value->is_object()) return std::nullopt;
  const core::json::Object& object = value->as_object();
  // A missing or extra member changes the size and is refused here, before any member is looked
  // at.
  if (object.size() != 1 + slots.size()) return std::nullopt;
  // Six members, each a known name seen once: together they are all six.
  std::array<bool, 6> seen{};
  for (const auto& [name, v] : object) {
    if (name == "schema") {
      // seen[0] stands for "schema", and count i uses seen[i + 1], so a second "schema" member is
      // refused.
      if (seen[0] || !is_schema(v)) return std::nullopt;
      seen[0] = true;
      continue;
    }
    // An unknown name is refused. Its index in kCountNames picks both the seen flag and the slot
    // to fill.
    const auto at = std::find(kCountNames.begin(), kCountNames.end(), name);
    if (at == kCountNames.end()) return std::nullopt;
    const auto i = static_cast<std::size_t>(at - kCountNames.begin());
    const std::optional<std::uint64_t> n = count_of(v);
    if (seen[i + 1] || !n) return std::nullopt;
    seen[i + 1] = true;
    *slots[i] = *n;
  }
  return c;
}

// ---- reading ------------------------------------------------------------------

std::expected<std::vector<MonthFile>, ReadFailure> scan(const fs::path& folder, int dir) {
  // Failing to list the folder is reported against the folder itself, not against any file.
  auto names = core::os::list_directory(dir);
  if (!names) return fail(kFolderName, LedgerError::system(names.error()));
  std::vector<std::string> months;
  for (std::string& name : *names) {
    // Names recognized_month refuses, such as ".lock" and ".update.tmp", are skipped and never
    // opened, whatever they hold.
    if (recognized_month(name)) months.push_back(std::move(name));
  }
  // A byte-wise sort makes the summing order, and so the file named by an Overflow, the same on
  // every run, whatever order the listing gave.
  std::sort(months.begin(), months.end());
  std::vector<MonthFile> files;
  files.reserve(months.size());
  for (std::string& name : months) {
    const fs::path path = folder / name;
    // Each file is opened through open_verified with the file mode 0600, and its failure is
    // reported under the file's own name.
    auto file = open_verified(path, false, 0600);
    if (!file) return fail(name, file.error());
    // The read stops at kMaxMonthFileBytes. EFBIG is mapped to InvalidFile, so a longer file is
    // told to the user as invalid contents.
    auto bytes = core::os::read_all(file->get(), kMaxMonthFileBytes);
    if (!bytes) {
      if (bytes.error().number == EFBIG) return fail(name, LedgerError::of(Kind::InvalidFile));
      return fail(name, LedgerError::system(bytes.error()));
    }
    const std::optional<Counts> counts = parse_month_file(*bytes);
    if (!counts) return fail(name, LedgerError::of(Kind::InvalidFile));
    // The identity is checked after reading, so a path replaced while the file was read is refused
    // rather than counted.
    if (auto same = verify_identity(path, file->get(), false); !same) {
      return fail(name, same.error());
    }
    files.push_back(MonthFile{std::move(name), *counts});
  }
  return files;
}

// Each pass examines the folder, takes the shared lock if ".lock" exists, then scans and sums. The
// loop only repeats from the unlocked branch below.
std::expected<Totals, ReadFailure> read(const fs::path& folder, std::string_view month) {
  const fs::path lock_path = folder / kLockName;
  for (;;) {
    // 1-2: the folder as it stands, before anything is opened.
    auto examined = core::os::link_status(folder);
    if (!examined) {
      // Only ENOENT means there is no ledger. Any other status failure is reported against the
      // folder.
      if (examined.error().number == ENOENT) return Totals{};
      return fail(kFolderName, LedgerError::system(examined.error()));
    }
    if (auto fine = check_folder_status(*examined); !fine) return fail(kFolderName, fine.error());
    auto dir = open_verified(folder, true, 0700);
    if (!dir) return fail(kFolderName, dir.error());

    // 4: the shared lock when ".lock" exists; a read never creates it.
    core::os::UniqueFd lock_file;
    core::os::HeldLock reading;  // released before lock_file closes
    // Looked up by status only, so a read never creates the lock file. A status failure other than
    // ENOENT is reported against ".lock".
    auto lock_status = core::os::link_status(lock_path);
    if (lock_status) {
      auto opened = open_verified(lock_path, false, 0600);
      if (!opened) return fail(kLockName, opened.error());
      lock_file = *std::move(opened);
      // Fails with LockBusy after about 1 s when a writer holds the exclusive lock.
      auto held = lock::shared(lock_file.get());
      if (!held) return fail(kLockName, held.error());
      reading = *std::move(held);
      // Rechecked after the lock is held, since the path may have been swapped for another file
      // while the read waited.
      if (auto same = verify_identity(lock_path, lock_file.get(), false); !same) {
        return fail(kLockName, same.error());
      }
    } else if (lock_status.error().number != ENOENT) {
      return fail(kLockName, LedgerError::system(lock_status.error()));
    }

    // The folder is verified again after any lock wait, so a folder replaced meanwhile is refused
    // before its files are read.
    if (auto same = verify_identity(folder, dir->get(), true); !same) {
      return fail(kFolderName, same.error());
    }
    auto files = scan(folder, dir->get());
    if (!files) {
      // Without the lock a writer may have been half way; once ".lock"
      // exists the read starts again under it.
      if (!lock_file && core::os::link_status(lock_path)) continue;
      return std::unexpected(files.error());
    }
    const std::optional<std::string> month_name = month_name_of(month);
    auto summed = sum(*files, month_name ? std::string_view(*month_name) : std::string_view());
    if (!summed) return std::unexpected(summed.error());
    // The month's own counts and the sum of all months, both checked for overflow by sum.
    return Totals{summed->month, summed->all};
  }
}

// ---- updating -----------------------------------------------------------------

HoldHook exchange_hold_hook(HoldHook next) noexcept { return hold_hook.exchange(next); }

std::expected<void, LedgerError> replace(const fs::path& folder, int dir, std::string_view name,
                                         const Counts& counts) {
  const fs::path temporary = folder / kTemporaryName;
  // Never through a planted link, never blocking on a planted FIFO.
  auto file = core::os::open(temporary, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!file) return std::unexpected(LedgerError::system(file.error()));
  // The opened temporary must pass verify_private_file before a byte is written to it; a planted
  // link yields an "unsafe usage object" failure.
  if (auto fine = verify_private_file(temporary, file->get()); !fine) {
    return std::unexpected(fine.error());
  }
  int r;
  // ftruncate is retried on EINTR. Truncating matters because the reused temporary may still hold
  // longer content from earlier.
  do {
    r = ::ftruncate(file->get(), 0);
  } while (r != 0 && errno == EINTR);
  if (r != 0 || ::lseek(file->get(), 0, SEEK_SET) != 0) {
    // errno is used when set, falling back to EIO so the error always carries a nonzero number.
    return std::unexpected(LedgerError::system(core::os::Error{errno != 0 ? errno : EIO}));
  }
  if (auto written = core::os::write_all(file->get(), month_file_text(counts)); !written) {
    return std::unexpected(LedgerError::system(written.error()));
  }
  // The new content is synced before the rename, so the name never points at a file whose data is
  // not yet on disk.
  if (auto synced = core::os::sync(file->get()); !synced) {
    return std::unexpected(LedgerError::system(synced.error()));
  }
  // Checked before renaming, so the object moved into place is the one just written.
  if (auto same = verify_identity(temporary, file->get(), false); !same) {
    return std::unexpected(same.error());
  }
  file->reset();
  // The rename replaces the month file in one step: readers see either the whole old content or
  // the whole new content.
  if (auto moved = core::os::rename_file(temporary, folder / name); !moved) {
    return std::unexpected(LedgerError::system(moved.error()));
  }
  // Syncing the folder makes the rename itself durable.
  if (auto synced = core::os::sync(dir); !synced) {
    return std::unexpected(LedgerError::system(synced.error()));
  }
  return {};
}

std::expected<void, UpdateError> update(const fs::path& folder, std::string_view month,
                                        const Counts& delta, Shared& state) {
  // Wraps the update's own LedgerError in the UpdateError variant.
  auto own = [](LedgerError e) { return std::unexpected(UpdateError{e}); };
  const std::optional<std::string> month_name = month_name_of(month);
  // A month text that no read would recognise would be written and never
  // counted.
  if (!month_name) return own(LedgerError::of(Kind::InvalidFile));
  // Creates the folder and its parents with 0700. The status check after it still applies, because
  // a folder that already existed keeps whatever mode and owner it had.
  if (auto made = core::os::create_directories(folder, 0700); !made) {
    return own(LedgerError::system(made.error()));
  }
  auto examined = core::os::link_status(folder);
  if (!examined) return own(LedgerError::system(examined.error()));
  if (auto fine = check_folder_status(*examined); !fine) return own(fine.error());
  auto dir = open_verified(folder, true, 0700);
  if (!dir) return own(dir.error());
  const fs::path lock_path = folder / kLockName;
  // Opens ".lock", creating it when missing, and reports whether it was created.
  auto lock_file = open_stable_lock(lock_path);
  if (!lock_file) return own(lock_file.error());
  // May wait without limit until the counters' deadline is set, so state.mutex must not be held
  // here.
  auto held = lock::acquire(lock_file->file.get(), state);  // released before lock_file closes
  if (!held) return own(held.error());
  // Both identities are checked again after the wait, since the folder or ".lock" may have been
  // replaced while this process waited.
  if (auto same = verify_identity(folder, dir->get(), true); !same) return own(same.error());
  if (auto same = verify_identity(lock_path, lock_file->file.get(), false); !same) {
    return own(same.error());
  }

  auto files = scan(folder, dir->get());
  // A scan failure keeps its ReadFailure, so the message names the offending file.
  if (!files) return std::unexpected(UpdateError{files.error()});
  auto summed = sum(*files, *month_name);
  // A sum overflow here loses the file name and reports plain Overflow.
  if (!summed) return own(LedgerError::of(Kind::Overflow));
  // Both the month's new counts and the new total of all months must fit. A month at kMax - 1 plus
  // 2 fails on the month itself. Adding 2 to another month fails only on the total.
  const std::optional<Counts> month_counts = summed->month.checked_add(delta);
  if (!month_counts || !summed->all.checked_add(delta)) {
    return own(LedgerError::of(Kind::Overflow));
  }
  // Runs with the exclusive lock held and the totals already computed, stretching the time another
  // writer must wait.
  if (const HoldHook hook = hold_hook.load(std::memory_order_relaxed)) hook();
  if (!summed->month_exists) {
    // The lock file and the folder entry of a new month file are durable
    // before the month file appears.
    if (auto synced = core::os::sync(lock_file->file.get()); !synced) {
      return own(LedgerError::system(synced.error()));
    }
    if (auto synced = core::os::sync(dir->get()); !synced) {
      return own(LedgerError::system(synced.error()));
    }
  }
  // On failure the old month file stays as it was, because only the temporary was touched.
  if (auto replaced = replace(folder, dir->get(), *month_name, *month_counts); !replaced) {
    return own(replaced.error());
  }
  return {};
}

}  // namespace velquorin::engine::usage::storage
