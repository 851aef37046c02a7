// The engine as the rest of the system holds it: the settings every request
// of the engine uses, the answer-folder choice, the trust roots, the source
// of the API key, and a per-process slot for the runtime state (the HTTP
// client, the usage counters, the width, the send-budget count and the
// replay data). The facade is read-only once built and shared by every
// thread; engines derived for another model share its state slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.h"
#include "core/answer.h"
#include "core/backend_profile.h"
#include "core/find.h"
#include "core/pack/packer.h"
#include "core/recognize.h"
#include "core/recognize_file.h"
#include "core/relation.h"
#include "engine/budget.h"
#include "engine/cancel.h"
#include "engine/error.h"
#include "engine/http/client.h"
#include "engine/pipeline/receipt.h"
#include "engine/process.h"
#include "engine/store.h"
#include "engine/store/fixture.h"
#include "engine/usage.h"

namespace velquorin::engine::facade {

namespace each {
class Asks;
struct Bound;
}  // namespace each
namespace observe {
enum class Stage : std::uint8_t;
class RowContext;
}  // namespace observe
namespace recognize {
struct Aggregate;
}  // namespace recognize
namespace relate {
struct PreparedRelations;
struct RelateOutcome;
}  // namespace relate

// The engine's limit on all its sends, in every call, for the process.
struct SendBudget {
  std::optional<std::uint64_t> total_requests;
  // On: the process's estimated input tokens may reach the limit, not pass.
  bool estimated_admission = false;
  std::uint64_t estimated_limit = 0;
};

// Where a run's answers are read and written.
struct Storage {
  // The recording or cache folder.
  std::optional<std::filesystem::path> write;
  // The replay or cache folder; when both are set they name one folder.
  std::optional<std::filesystem::path> read;
  // A cache folder that is written but never read.
  bool no_replay = false;
  // The folder is the engine's default cache, which must be private (0700).
  bool private_check = false;
};

// The API key, or NoKey; called at most once per run while it succeeds.
using KeySource = std::function<std::expected<std::string, error::Error>()>;

// The settings the public builder makes.
struct Settings {
  std::optional<core::backend_profile::BackendProfile> profile;
  std::optional<SendBudget> send_budget;
  core::backend::Backend backend;
  Storage storage;
  bool count_cache_answers = true;
  std::optional<std::filesystem::path> usage_folder;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(1);
  std::shared_ptr<const KeySource> key_source;
  std::uint32_t max_retries = 3;
  // Requests per minute; 0: the backend's own rate.
  std::uint32_t rate = 0;
  std::optional<std::uint8_t> throttle;
};

// What exists once per engine and process.
struct State {
  std::uint8_t width = 4;
  std::shared_ptr<const store::fixture::Replayed> replay;
  std::shared_ptr<usage::Counters> counters;
  // The process's send-budget count the engine's budget is charged to.
  std::shared_ptr<budget::BudgetCell> budget;
  http::Client client;
};

// The call settings a run's caller fills from the call's options.
struct CallSettings {
  std::optional<std::size_t> batch;
  // A cap on the questions in one request.
  std::optional<std::uint64_t> questions_per_request;
  // Whether the backend's request byte limit applies.
  bool apply_request_bytes = true;
  // Whether the call carries a shared context (evidence shared by all records).
  bool shared_context = false;
  // Whether the job sender keeps an attempt list per request.
  bool collect_attempts = false;
};

// What a find run selects, with the answer it was read from.
struct Found {
  core::find::Outcome selection;
  core::answer::Answer answer;
  // The row that answered it: its reply, request digest, requests and
  // whether it came from the store, for the find's observation.
  pipeline::receipt::Receipt answered;
};

// The batch a call without one uses.
inline constexpr std::size_t kDefaultBatch = 4096;

class Engine {
 public:
  // Takes the settings over (the send budget as given), checks the folders
  // and builds the state of the current process `pid`. Fails with Defect
  // (record and replay folders differ), RecordingNamesFile, ThrottleActive
  // or an error reading the replay data.
  [[nodiscard]] static std::expected<std::shared_ptr<const Engine>, error::Error> built_with_roots(
      Settings settings, process::Id pid, std::optional<http::Roots> roots);

  // The state of the current process, built at its first use there (a
  // forked child gets new counters, a new client and a width of its own).
  // Waits for another thread's build in 50 ms slices through `stop`.
  [[nodiscard]] std::expected<std::shared_ptr<State>, error::Error> state(const Cancel& stop) const;

  // A new state for `pid` with these counters.
  [[nodiscard]] std::expected<std::shared_ptr<State>, error::Error> fresh(
      process::Id pid, std::shared_ptr<usage::Counters> counters, const Cancel& stop) const;

  // The same engine for another model, sharing this engine's state slot.
  std::shared_ptr<const Engine> for_model(core::text::ModelName model) const;

  // The run's answer store: none without folders, else the folder and mode
  // of the storage table; the open's error unchanged.
  [[nodiscard]] std::expected<std::optional<store::Store>, error::Error> store(
      const State& state) const;

  // The packing limits of a call.
  core::pack::packer::Limits pack_limits(const CallSettings& call) const;

  // Asks one find and selects its unit (engine/facade/find.cpp). A failed
  // request's error is the result; inconsistencies are Defects.
  [[nodiscard]] std::expected<Found, error::Error> find(const core::find::Find& find,
                                                        const Cancel& stop) const;

  // Runs planned asks (engine/facade/recognize.cpp): one pipeline run with
  // one row per planned question, each handed to `rows` under its stage and
  // added to `aggregate`; gives one answer per question in planned order.
  // Nothing is sent without questions. A failed row or question ends the
  // run (RecognitionFailed for a failed or missing answer); a run of two or
  // more requests that finds the call stopped or past its deadline fails
  // even when every answer arrived. Runs its workers on scoped threads,
  // joined before it returns. `packed`: the number of requests `asks` gave
  // when the caller packed them under `bound` already (not packed again).
  [[nodiscard]] std::expected<std::vector<core::answer::Answer>, error::Error> execute(
      const each::Asks& asks, each::Bound bound, std::span<const observe::Stage> stages,
      recognize::Aggregate& aggregate, observe::RowContext& rows, const Cancel& stop,
      std::optional<std::size_t> packed = std::nullopt) const;

  // The relation step of a recognize call (engine/facade/recognize.cpp):
  // none without rules; else the edges between the settled `names`, after
  // checking the limits (at most 255 relation-eligible names, at most 4000
  // questions: TooManyNames, TooManyRelationQuestions) before anything is
  // sent.
  [[nodiscard]] std::expected<
      std::optional<std::vector<core::relation::RelationEdge<core::recognize::RecognizedName>>>,
      error::Error>
  relations(const core::recognize_file::RecognizeSpec& spec, std::string_view text,
            std::span<const core::recognize::RecognizedName> names, recognize::Aggregate& aggregate,
            observe::RowContext& rows, const Cancel& stop) const;

  // A relate run (engine/facade/relate.cpp): asks the prepared questions,
  // observing each row under the stage "relation", and gives the edges over
  // `entities`, every question's outcome and the number of failed
  // questions. A failed row ends the run with its error; a failed question
  // is only counted. Nothing is touched without questions. A run of two or
  // more requests that finds the call stopped fails with Cancelled even when
  // every answer arrived; a deadline that passed meanwhile does not count.
  [[nodiscard]] std::expected<relate::RelateOutcome, error::Error> relate_observed(
      const relate::PreparedRelations& prepared,
      std::span<const core::relation::RelationEntity> entities, const Cancel& stop,
      double threshold, observe::RowContext& rows) const;

  // One complete pipeline run on the calling thread (engine/pipeline/ask_all.h):
  // takes the state, opens the store, calls `make_host` once with the run's
  // port, runs the workers and the scheduler, joins them. Only the steps
  // before the run can fail (the state, the store); whatever happens in the
  // run reaches the host as rows.
  template <class A, class MakeHost>
  [[nodiscard]] std::expected<void, error::Error> ask_all(A& asker, const CallSettings& call,
                                                          MakeHost make_host,
                                                          const Cancel& stop) const;

  const Settings& settings() const noexcept { return settings_; }
  const std::optional<http::Roots>& roots() const noexcept { return roots_; }

  // The store mode of the storage table, or none when the run has no store.
  static std::optional<store::Mode> mode_of(const Storage& storage, std::string_view model);

  // 60 s / rate to the nanosecond; none for a rate of 0.
  static std::optional<std::chrono::nanoseconds> pace_of(std::uint32_t rate) noexcept;

 private:
  Engine(Settings settings, std::optional<http::Roots> roots,
         std::shared_ptr<process::Guarded<State>> slot)
      : settings_(std::move(settings)), roots_(std::move(roots)), slot_(std::move(slot)) {}

  Settings settings_;
  std::optional<http::Roots> roots_;
  std::shared_ptr<process::Guarded<State>> slot_;
};

}  // namespace velquorin::engine::facade
