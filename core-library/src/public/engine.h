// The caller's engine handle: one shared engine facade with the few settings
// only the public layer reads (the per-call record limit, the engine batch,
// the prices, the backend profile), and what every operation starts from
// (the facade for a question's model, the kind guard, the record limit,
// the usage totals). Also the process engine, built once from the
// environment.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend_profile.h"
#include "core/batch.h"
#include "core/text.h"
#include "engine/facade.h"
#include "engine/facade/judgment.h"
#include "engine/http/client.h"
#include "engine/usage/counts.h"
#include "public/batch.h"
#include "public/error.h"
#include "public/annotated.h"
#include "public/options.h"
#include "public/plan.h"
#include "public/question.h"
#include "public/results.h"
#include "public/results/call.h"
#include "public/set.h"

namespace velquorin::public_::recognize {
class Recognize;
struct Recognized;
}  // namespace velquorin::public_::recognize
namespace velquorin::public_::relate {
class Relate;
class Entity;
struct Edge;
}  // namespace velquorin::public_::relate

namespace velquorin::public_::engine {

// `text` as text evidence. Text that is not UTF-8 is the usage error
// "<what> is not valid UTF-8" ("a record", "the shared context"); empty or
// white-space text is the usage error "evidence is text, not white space".
[[nodiscard]] std::expected<core::text::Evidence, error::Error> evidence(std::string_view text,
                                                                         std::string_view what);

// The usage error "this engine answers at most <limit> records in one call".
[[nodiscard]] error::Error over_record_limit(std::uint64_t limit);

// What the engine may spend in the life of the process, across all its
// calls: requests sent, and the estimated input tokens of what was sent.
struct SpendingLimits {
  std::optional<std::uint64_t> total_requests;
  std::optional<std::uint64_t> estimated_input_tokens;
};

// A single-record call's value: the record's judgment and the digests of
// the requests behind its answers, in ask order, 64 lowercase hex
// characters each.
using Keyed = std::pair<velquorin::engine::facade::Judgment, std::vector<std::string>>;

// Read-only once made; copies share the facade. Any thread may use a handle
// at once with others: all shared state lives in the facade.
class Engine {
 public:
  // The handle over a facade built from `settings` for this process and
  // `roots` (none: the built-in roots). The spending limits become the
  // facade's process send budget, charged by every request of every call.
  // Errors: the facade's, converted (a throttle that clashes with the
  // process's width, a recording folder that names a file, unreadable
  // replay data); a fault while building is the defect "the engine panicked
  // below the public door". Only the builder calls this.
  [[nodiscard]] static std::expected<Engine, error::Error> from_settings(
      velquorin::engine::facade::Settings settings,
      std::optional<velquorin::engine::http::Roots> roots,
      std::optional<std::uint64_t> record_limit, std::optional<core::batch::Setting> batch,
      std::optional<results::call::Prices> prices,
      std::optional<core::backend_profile::BackendProfile> profile, SpendingLimits spending);

  // The single-record call: `record` asked `question` in one pipeline run on
  // the calling thread (its workers end before it returns). Gives the
  // record's judgment with the digests of the requests behind its answers,
  // in ask order, and the call's facts. Refuses a shared context ("a
  // single-document call does not take a shared context"), text that is not
  // UTF-8 and blank text before anything starts; later errors carry the call's facts: the
  // record's failure as `bulk::judged` gives it, an engine error taking the
  // state or opening the store, "the call was cancelled" when the caller's
  // token is set at the end, a defect for a fault below. A fault raised by a
  // caller's callback is raised again here once the call is finished. The
  // caller checks the question's kind (`only` with "details").
  [[nodiscard]] std::expected<results::call::Call<Keyed>, error::Error> keyed(
      const question::Question& question, std::string_view record,
      options::CallOptions options) const;

  // The facade for `model`: this engine's own when there is none or it
  // equals the engine's model byte for byte; otherwise a derived facade
  // sharing this one's state (width, client, counters, replay data). An
  // address refused when resolved again is the defect "a resolved address
  // was refused again".
  [[nodiscard]] std::expected<std::shared_ptr<const velquorin::engine::facade::Engine>,
                              error::Error>
  for_model(const std::optional<core::text::ModelName>& model) const;
  // for_model with the question's own model.
  [[nodiscard]] std::expected<std::shared_ptr<const velquorin::engine::facade::Engine>,
                              error::Error>
  asking(const question::Question& question) const;

  // Recognises the named entities of `text` (UTF-8, the whole evidence, at
  // most 600,000 bytes) on the calling thread, and the relations between
  // them when `request` has rules; the request's model
  // chooses the facade, its profile is not read. Each step runs on the
  // engine's workers, joined before the next; question events and then one
  // recognition event go to the options' observer. Gives the value with the
  // call's facts, or the error (with facts once the call has begun); a
  // shared context is refused before anything happens, and a cancel token
  // that fires at any time makes the outcome "the call was cancelled"
  // (public/recognize.cpp).
  [[nodiscard]] std::expected<results::call::Call<recognize::Recognized>, error::Error>
  recognize_with(const recognize::Recognize& request, std::string_view text,
                 options::CallOptions options) const;

  // Asks the relation questions of `relate` between `entities` on the
  // calling thread and gives the edges found, in question order, with the
  // call's facts. A shared context, and an entity set `relate` does
  // not admit, are refused before the call begins (no facts). When the
  // backend failed any question the call fails with "the backend failed F of
  // N relation questions" and gives no edges (public/relate.cpp).
  [[nodiscard]] std::expected<results::call::Call<std::vector<relate::Edge>>, error::Error>
  relate_with(const relate::Relate& relate, const std::vector<relate::Entity>& entities,
              options::CallOptions options) const;

  // Many-record calls (public/many.cpp). Each returns at once with a row
  // stream that reads its records lazily, as the engine asks for them, and
  // runs the engine on a thread of its own; rows come in input order. A
  // failure before the start (a question of another kind, a bad batch
  // setting, a blank shared context, the control block, no facade for the
  // question's model) is the stream's first pull, without facts; after the
  // start the first failed record ends the stream with its error and the
  // call's facts. The question is copied: the stream never refers to the
  // caller's.
  //
  // decide_many: a decide question, plain or banded; one row per record.
  std::unique_ptr<batch::Source<results::Row<std::string, results::Answer>>> decide_many_with(
      const question::Question& question, batch::Records<std::string> records,
      options::CallOptions options) const;
  // The same over borrowed texts, which the rows hand back as they were
  // given; the caller keeps them alive until the stream is destroyed.
  std::unique_ptr<batch::Source<results::Row<std::string_view, results::Answer>>>
  decide_many_with(const question::Question& question, batch::Records<std::string_view> records,
                   options::CallOptions options) const;
  // filter: a plain decide question; only the records decided yes.
  std::unique_ptr<batch::Source<std::string>> filter_with(const question::Question& question,
                                                          batch::Records<std::string> records,
                                                          options::CallOptions options) const;
  // details_many: any kind but rank and find; each record's details, built
  // with the engine's profile, the call's batch and the digest of the shared
  // context as given.
  std::unique_ptr<batch::Source<results::Row<std::string, results::Details>>> details_many_with(
      const question::Question& question, batch::Records<std::string> records,
      options::CallOptions options) const;

  // annotate: every member of `set` (copied) asked of every record by this
  // engine's own model, members that read the same fields sharing requests;
  // one annotated record per record, in input order. Refused before the
  // start: a shared context ("annotate does not take a shared context"), a
  // set batch setting that is neither "max" nor a whole number of at least
  // 1, the control block's refusal. After the start a failed record ends
  // the stream, as does a record whose every member failed ("a backend
  // question failed in a batch").
  std::unique_ptr<batch::Source<annotated::AnnotatedRecord<std::string>>> annotate_with(
      const set::QuestionSet& set, batch::Records<std::string> records,
      options::CallOptions options) const;
  // The same over borrowed texts, handed back as they were given; the
  // caller keeps them alive until the stream is destroyed.
  std::unique_ptr<batch::Source<annotated::AnnotatedRecord<std::string_view>>> annotate_with(
      const set::QuestionSet& set, batch::Records<std::string_view> records,
      options::CallOptions options) const;

  // The usage counted by this engine in this process so far; five zeros when
  // the engine's state cannot be had. Never fails.
  velquorin::engine::usage::counts::Counts usage() const;

  // Nothing when the question's kind is one of `admitted`; otherwise the
  // usage error "<operation> does not take a <kind> question", all
  // lower-cased ("banded", "findnone").
  [[nodiscard]] static std::expected<void, error::Error> only(
      const question::Question& question, std::initializer_list<question::Kind> admitted,
      std::string_view operation);

  // Every record of `records` as a list in order; when `limit` is set and
  // there are more records, the record-limit error (the list is dropped and
  // nothing has started).
  template <class Range>
  [[nodiscard]] static auto within_limit(std::optional<std::uint64_t> limit, Range&& records)
      -> std::expected<std::vector<std::ranges::range_value_t<Range>>, error::Error>;

  // What a decide or details call of `question` over `records` would send,
  // with the call's batch and shared context (nothing else of `options` is
  // read). Runs on the calling thread; opens no folder, starts no thread,
  // sends nothing and counts every record as unanswered. An absent record
  // is skipped. Errors, the first found: a question kind the call does not
  // take, a bad batch setting, a blank context or record ("evidence is text,
  // not white space"), the facade of the question's model, a context or
  // record the packer refuses, more records than the record limit, a count
  // past 64 bits ("the planned input is too large to count"), and defects.
  [[nodiscard]] std::expected<plan::PlanReport, error::Error> plan_with(
      const question::Question& question, std::span<const std::string> records,
      const options::CallOptions& options) const;
  [[nodiscard]] std::expected<plan::PlanReport, error::Error> plan_with(
      const question::Question& question, std::span<const std::optional<std::string>> records,
      const options::CallOptions& options) const;
  [[nodiscard]] std::expected<plan::PlanReport, error::Error> plan_with(
      const question::Question& question, std::span<const std::optional<std::string_view>> records,
      const options::CallOptions& options) const;

  // The most records one call may hand in.
  const std::optional<std::uint64_t>& record_limit() const noexcept { return record_limit_; }
  // The engine's batch; a call's own option goes first, a question's
  // settings after.
  const std::optional<core::batch::Setting>& batch() const noexcept { return batch_; }
  const std::optional<results::call::Prices>& prices() const noexcept { return prices_; }
  const std::optional<core::backend_profile::BackendProfile>& profile() const noexcept {
    return profile_;
  }
  const std::shared_ptr<const velquorin::engine::facade::Engine>& facade() const noexcept {
    return facade_;
  }

 private:
  // plan_with over `count` entries, `at(i)` giving entry i or none.
  [[nodiscard]] std::expected<plan::PlanReport, error::Error> plan_each(
      const question::Question& question, const options::CallOptions& options, std::size_t count,
      const std::function<std::optional<std::string_view>(std::size_t)>& at) const;

  Engine(std::optional<std::uint64_t> record_limit, std::optional<core::batch::Setting> batch,
         std::optional<results::call::Prices> prices,
         std::optional<core::backend_profile::BackendProfile> profile,
         std::shared_ptr<const velquorin::engine::facade::Engine> facade)
      : record_limit_(record_limit),
        batch_(batch),
        prices_(prices),
        profile_(std::move(profile)),
        facade_(std::move(facade)) {}

  std::optional<std::uint64_t> record_limit_;
  std::optional<core::batch::Setting> batch_;
  std::optional<results::call::Prices> prices_;
  std::optional<core::backend_profile::BackendProfile> profile_;
  std::shared_ptr<const velquorin::engine::facade::Engine> facade_;
};

template <class Range>
auto Engine::within_limit(std::optional<std::uint64_t> limit, Range&& records)
    -> std::expected<std::vector<std::ranges::range_value_t<Range>>, error::Error> {
  std::vector<std::ranges::range_value_t<Range>> all;
  for (auto&& record : records) all.push_back(std::forward<decltype(record)>(record));
  if (limit && all.size() > *limit) return std::unexpected(over_record_limit(*limit));
  return all;
}

}  // namespace velquorin::public_::engine

namespace velquorin::public_ {

// The process engine, built from the environment at the first successful
// call and kept (never destroyed: call threads may outlive main) for the
// life of the process. A failed build is returned and tried again next
// time. Several threads may call at once: they all get the first engine
// stored.
[[nodiscard]] std::expected<std::reference_wrapper<const engine::Engine>, error::Error>
default_engine();

}  // namespace velquorin::public_
