// The engine handle: building it over a facade, the single-record call, the
// facade for a model, the kind guard, the usage totals and the process
// engine.
#include "public/engine.h"

#include <atomic>

#include "core/ascii.h"
#include "engine/cancel.h"
#include "engine/pipeline.h"
#include "engine/pipeline/ask_all.h"
#include "engine/process.h"
#include "engine/workers.h"
#include "public/asking.h"
#include "public/bulk.h"
#include "public/settings.h"

namespace velquorin::public_::engine {

namespace facade = velquorin::engine::facade;
using error::Error;

namespace {

// Runs `f` as engine code: the diagnostic hook installed, the depth raised,
// a fault contained as the defect every public door reports.
template <class T, class F>
[[nodiscard]] std::expected<T, Error> contained(F&& f) {
  try {
    return velquorin::engine::workers::with_engine_diagnostics(std::forward<F>(f));
  } catch (...) {
    return std::unexpected(Error::defect("the engine panicked below the public door"));
  }
}

}  // namespace

std::expected<core::text::Evidence, Error> evidence(std::string_view text, std::string_view what) {
  if (auto checked = error::well_formed(text, what); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto made = core::text::Evidence::make(text);
  if (!made) return std::unexpected(Error::usage("evidence is text, not white space"));
  return std::move(*made);
}

Error over_record_limit(std::uint64_t limit) {
  return Error::usage("this engine answers at most " + std::to_string(limit) +
                      " records in one call");
}

std::expected<Engine, Error> Engine::from_settings(
    facade::Settings settings, std::optional<velquorin::engine::http::Roots> roots,
    std::optional<std::uint64_t> record_limit, std::optional<core::batch::Setting> batch,
    std::optional<results::call::Prices> prices,
    std::optional<core::backend_profile::BackendProfile> profile, SpendingLimits spending) {
  // Every request of every call of this engine is charged to the process
  // send budget; without one a spending limit would never be counted.
  if (spending.total_requests || spending.estimated_input_tokens) {
    settings.send_budget =
        facade::SendBudget{.total_requests = spending.total_requests,
                           .estimated_admission = spending.estimated_input_tokens.has_value(),
                           .estimated_limit = spending.estimated_input_tokens.value_or(0)};
  }
  auto built = contained<std::shared_ptr<const facade::Engine>>(
      [&]() -> std::expected<std::shared_ptr<const facade::Engine>, Error> {
        auto made = facade::Engine::built_with_roots(
            std::move(settings), velquorin::engine::process::current(), std::move(roots));
        if (!made) return std::unexpected(Error::from(std::move(made.error())));
        return std::move(*made);
      });
  if (!built) return std::unexpected(std::move(built.error()));
  return Engine(record_limit, batch, prices, std::move(profile), std::move(*built));
}

std::expected<results::call::Call<Keyed>, Error> Engine::keyed(const question::Question& question,
                                                               std::string_view record,
                                                               options::CallOptions options) const {
  if (auto alone = options.without_context("a single-document call"); !alone) {
    return std::unexpected(std::move(alone.error()));
  }
  if (auto checked = evidence(record, "a record"); !checked) return std::unexpected(std::move(checked.error()));
  auto asked = asking(question);
  if (!asked) return std::unexpected(std::move(asked.error()));
  const facade::Engine& engine = **asked;
  auto stop = options::Stop::begin(std::move(options));
  if (!stop) return std::unexpected(std::move(stop.error()));
  stop->set_prices(prices_);
  asking::Decisions decisions =
      asking::Decisions::make(engine.settings().backend, profile_, question, std::nullopt);
  using Row = velquorin::engine::pipeline::RowResult<asking::Decisions>;
  using Host = velquorin::engine::pipeline::Eager<asking::Text, asking::Decided, asking::Miss>;
  return stop->run_call(
      [&](const velquorin::engine::Cancel& cancel) -> std::expected<Keyed, Error> {
        std::optional<Row> slot;
        std::vector<asking::Text> inputs;
        inputs.push_back(asking::Text{std::string(record), 0});
        auto ran = engine.ask_all(
            decisions, facade::CallSettings{},
            [&](velquorin::engine::pipeline::Port<asking::Text, asking::Miss> port) {
              return Host(std::move(port), std::move(inputs), [&](std::size_t, Row row) {
                // The run's one row; a failure of the whole run arrives as a
                // row too, after the record's own.
                if (!slot) slot.emplace(std::move(row));
                return false;
              });
            },
            cancel);
        if (!ran) return std::unexpected(Error::from(std::move(ran.error())));
        if (!slot) return std::unexpected(Error::defect("a single call returned no row"));
        std::vector<std::string> requests;
        if (slot->has_value()) requests = (*slot)->requests;
        auto judged = bulk::judged(*stop, question, engine.settings().backend, 0, std::move(*slot));
        if (!judged) return std::unexpected(std::move(judged.error()));
        return Keyed{std::move(*judged), std::move(requests)};
      });
}

std::expected<std::shared_ptr<const facade::Engine>, Error> Engine::for_model(
    const std::optional<core::text::ModelName>& model) const {
  const core::backend::Backend& own = facade_->settings().backend;
  if (!model || model->text() == own.model.text()) return facade_;
  // The address was resolved once already; a refusal now means the two
  // resolutions disagree, which no caller can mend.
  auto again = core::backend::Backend::resolve(own.url.text(), std::nullopt, model->text());
  if (!again) {
    return std::unexpected(
        Error::from(velquorin::engine::error::Defect{"a resolved address was refused again"}));
  }
  return facade_->for_model(*model);
}

std::expected<std::shared_ptr<const facade::Engine>, Error> Engine::asking(
    const question::Question& question) const {
  return for_model(question.model());
}

velquorin::engine::usage::counts::Counts Engine::usage() const {
  auto counts = contained<velquorin::engine::usage::counts::Counts>(
      [&]() -> std::expected<velquorin::engine::usage::counts::Counts, Error> {
        auto state = facade_->state(velquorin::engine::Cancel());
        if (!state) return std::unexpected(Error::from(std::move(state.error())));
        return (*state)->counters->totals();
      });
  return counts.value_or(velquorin::engine::usage::counts::Counts{});
}

std::expected<void, Error> Engine::only(const question::Question& question,
                                        std::initializer_list<question::Kind> admitted,
                                        std::string_view operation) {
  for (const question::Kind kind : admitted) {
    if (kind == question.kind()) return {};
  }
  std::string text = std::string(operation) + " does not take a " +
                     std::string(question::name(question.kind())) + " question";
  for (char& c : text) c = core::ascii::to_lower(c);
  return std::unexpected(Error::usage(std::move(text)));
}

}  // namespace velquorin::public_::engine

namespace velquorin::public_ {

std::expected<std::reference_wrapper<const engine::Engine>, error::Error> default_engine() {
  // Leaked on purpose: call threads that are never joined may still use the
  // engine while the process exits, so it must never be destroyed.
  static std::atomic<const engine::Engine*> cell{nullptr};
  if (const engine::Engine* held = cell.load(std::memory_order_acquire)) return std::cref(*held);
  auto builder = settings::EngineBuilder::from_env();
  if (!builder) return std::unexpected(std::move(builder.error()));
  auto built = std::move(*builder).build();
  if (!built) return std::unexpected(std::move(built.error()));
  const engine::Engine* made = new engine::Engine(std::move(*built));
  const engine::Engine* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    // Another thread stored its engine first; this one was never shared.
    delete made;
    return std::cref(*expected);
  }
  return std::cref(*made);
}

}  // namespace velquorin::public_
