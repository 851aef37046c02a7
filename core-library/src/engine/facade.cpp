/*
 * Builds the engine facade and its per-process runtime state. built_with_roots checks the storage
 * folders, creates an Engine with a new state slot and builds the first State at once. state does
 * the same build lazily through the slot's current() for whichever process calls it. Both pass
 * current() a wait callback that spends one kWaitSlice on a Cancel, and a build callback that runs
 * fresh. for_model copies the settings but shares the slot, so derived engines reuse one client,
 * one counter set and one budget. store and pack_limits turn the settings into a store mode and
 * folder, or packing limits, for one call.
 */
#include "engine/facade.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "engine/limits.h"

namespace velquorin::engine::facade {

namespace {

// The path's components without the empty one a trailing separator makes.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& c : p) {
    // A trailing separator yields an empty last component, so "/a/b/" and "/a/b" give the same
    // list.
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// True only when the folder path names an existing regular file; a status
// that cannot be read passes (the store reports it when it opens the folder).
bool names_file(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return false;
  // Without a folder, with a missing path or with an unreadable status the answer is false, so
  // only a path that is plainly a regular file stops the build.
  std::error_code ec;
  const std::filesystem::file_status s = std::filesystem::status(*folder, ec);
  return !ec && std::filesystem::is_regular_file(s);
}

}  // namespace

std::optional<std::chrono::nanoseconds> Engine::pace_of(std::uint32_t rate) noexcept {
  if (rate == 0) return std::nullopt;
  // Whole seconds and the remainder are computed separately to keep nanosecond precision. For rate
  // 7: whole = 8, the remainder 4 gives 4·10⁹/7 = 571428571 ns, so 8.571428571 s. For rate 120:
  // whole = 0 and 60·10⁹/120 = 0.5 s. The remainder is at most 60, so multiplying before dividing
  // cannot overflow int64.
  const std::int64_t whole = 60 / rate;
  const std::int64_t nanos = static_cast<std::int64_t>(60 % rate) * 1'000'000'000 / rate;
  return std::chrono::seconds(whole) + std::chrono::nanoseconds(nanos);
}

std::optional<store::Mode> Engine::mode_of(const Storage& storage, std::string_view model) {
  if (!storage.write && !storage.read) return std::nullopt;
  // A read folder without a write folder only replays. A write folder without a read folder only
  // records.
  if (!storage.write) return store::Mode::ReplayOnly;
  if (!storage.read) return store::Mode::RecordOnly;
  // "zil-latest" names a moving model: its answers are kept, never replayed.
  if (storage.no_replay || model == "zil-latest") return store::Mode::RecordWithoutReplay;
  // Both folders are set and replay is allowed.
  return store::Mode::RecordAndReplay;
}

std::expected<std::shared_ptr<const Engine>, error::Error> Engine::built_with_roots(
    Settings settings, process::Id pid, std::optional<http::Roots> roots) {
  const Storage& s = settings.storage;
  // Paths are compared component by component, so "cache/" matches "cache", but "./cache" does not
  // match "cache".
  if (s.write && s.read && components(*s.write) != components(*s.read)) {
    return std::unexpected(error::Defect{"record and replay folders differ below the command edge"});
  }
  // This check runs before any state is built, so a path naming a file fails early with
  // RecordingNamesFile.
  if (names_file(s.write) || names_file(s.read)) {
    return std::unexpected(error::RecordingNamesFile{});
  }
  // A plain new is used because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<const Engine> engine(new Engine(
      std::move(settings), std::move(roots), std::make_shared<process::Guarded<State>>()));
  const Cancel never;
  // Building the first state now makes fresh's errors (limits, throttle clash, replay read) come
  // from the builder rather than from the first use.
  auto built = engine->slot_->current(
      pid,
      [&]() -> std::expected<void, error::Error> { return never.wait(kWaitSlice); },
      [&]() { return engine->fresh(pid, usage::Counters::make(engine->settings_.usage_folder), never); });
  // On failure the only reference to the engine is dropped here.
  if (!built) return std::unexpected(std::move(built.error()));
  return engine;
}

std::expected<std::shared_ptr<State>, error::Error> Engine::state(const Cancel& stop) const {
  // The slot is asked for the calling process's own id. The wait callback waits on the caller's
  // `stop`.
  const process::Id pid = process::current();
  return slot_->current(
      pid, [&]() -> std::expected<void, error::Error> { return stop.wait(kWaitSlice); },
      [&]() { return fresh(pid, usage::Counters::make(settings_.usage_folder), stop); });
}

std::expected<std::shared_ptr<State>, error::Error> Engine::fresh(
    process::Id, std::shared_ptr<usage::Counters> counters, const Cancel& stop) const {
  auto limits = limits::process_limits(stop.token());
  if (!limits) return std::unexpected(std::move(limits.error()));
  // A throttle setting that clashes with the process limits fails with ThrottleActive, carrying
  // the selected width.
  const limits::Widths::Selected selected = (*limits)->widths.select(settings_.throttle);
  if (selected.clash) return std::unexpected(error::ThrottleActive{selected.width});

  std::shared_ptr<const store::fixture::Replayed> replay;
  // Replay data is loaded only in the replay-only layout: a read folder with no write folder.
  // Every other layout leaves `replay` null.
  if (!settings_.storage.write && settings_.storage.read) {
    auto read = store::fixture::Replayed::of(*settings_.storage.read);
    if (!read) return std::unexpected(std::move(read.error()));
    replay = std::move(*read);
  }

  // The check is a case-sensitive prefix test on the backend URL.
  const bool https = settings_.backend.url.text().starts_with("https://");
  http::Client client = http::Client::with_roots(settings_.timeout, https, roots_);
  // A rate of 0 falls back to the backend's requests_per_minute. If that is also 0, pace_of gives
  // none and no pace is set.
  const std::uint32_t rate =
      settings_.rate != 0 ? settings_.rate : settings_.backend.requests_per_minute;
  client.set_pace(pace_of(rate));
  return std::make_shared<State>(State{selected.width, std::move(replay), std::move(counters),
                                       (*limits)->budget, std::move(client)});
}

std::shared_ptr<const Engine> Engine::for_model(core::text::ModelName model) const {
  // The copy keeps every setting except the model. Because mode_of reads the model name, a derived
  // "zil-latest" engine stores without replay.
  Settings settings = settings_;
  settings.backend.model = std::move(model);
  return std::shared_ptr<const Engine>(new Engine(std::move(settings), roots_, slot_));
}

std::expected<std::optional<store::Store>, error::Error> Engine::store(const State& state) const {
  const std::optional<store::Mode> mode =
      mode_of(settings_.storage, settings_.backend.model.text());
  if (!mode) return std::optional<store::Store>();
  // The write folder wins. When both folders are set, the build check has already made them name
  // one folder.
  const std::filesystem::path& folder =
      settings_.storage.write ? *settings_.storage.write : *settings_.storage.read;
  // state.replay is non-null only when fresh ran in the replay-only layout.
  auto opened = store::Store::open(folder, *mode, settings_.storage.private_check, state.replay);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::optional<store::Store>(std::move(*opened));
}

core::pack::packer::Limits Engine::pack_limits(const CallSettings& call) const {
  core::pack::packer::Limits limits;
  limits.question_bound = call.questions_per_request;
  limits.profile = settings_.profile;
  limits.request_bytes = call.apply_request_bytes ? settings_.backend.max_request_bytes
                                                  : std::numeric_limits<std::uint64_t>::max();
  // A batch of 0 is raised to 1. A call without a batch uses kDefaultBatch (4096).
  limits.batch = call.batch ? std::max<std::uint64_t>(*call.batch, 1) : kDefaultBatch;
  limits.strict = call.shared_context;
  return limits;
}

}  // namespace velquorin::engine::facade
