/*
 * Runs one Engine::ask_all call over a boxed asker and host. It resolves the engine's state and
 * store, the model name as JSON and the pack limits, then builds the job sender. Next it opens the
 * event channel and hands a sending end to the caller's host factory. A worker pool of the state's
 * width stays up while the scheduler drives the run. Failures before the pool starts come back as
 * the result; once the drive ends the call returns success, and the run's own failures reach the
 * host as rows.
 */
#include "engine/pipeline/ask_all.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/pack.h"
#include "engine/fork_safe.h"
#include "engine/pipeline/run.h"
#include "engine/pipeline/send.h"
#include "engine/store.h"
#include "engine/store/probe.h"
#include "engine/usage.h"
#include "engine/workers/scoped.h"

namespace velquorin::engine::facade {

std::expected<void, error::Error> ask_erased(const Engine& engine,
                                             pipeline::erased::Asker& asker,
                                             const CallSettings& call,
                                             pipeline::erased::MakeHost make_host,
                                             const Cancel& stop) {
  using Box = pipeline::erased::Box;
  using Ev = pipeline::erased::ErasedEvent;
  auto state = engine.state(stop);
  if (!state) return std::unexpected(std::move(state.error()));
  auto store = engine.store(**state);
  if (!store) return std::unexpected(std::move(store.error()));
  const Settings& settings = engine.settings();
  auto model = core::pack::model_json(settings.backend.model.text());
  if (!model) return std::unexpected(error::Defect{"a model could not be written as JSON"});
  const core::pack::packer::Limits limits = engine.pack_limits(call);
  const std::size_t width = (*state)->width;
  // The cap on rows held at once is derived from the worker width and the batch limit.
  const std::size_t max_rows =
      pipeline::run::max_rows_of(width, static_cast<std::size_t>(limits.batch));
  std::optional<store::probe::Probe> probe;
  // A probe is taken only when a store is present; otherwise the sender gets none.
  if (*store) probe = (*store)->probe();
  const pipeline::send::Sender sender(engine, *state, *model, call, std::move(probe));
  auto [events_tx, events_rx] = fork_safe::channel<Ev>();
  // The host gets a clone of the sending end, because the original is moved into the worker pool.
  pipeline::erased::Host& host = make_host(pipeline::Port<Box, Box>(events_tx.clone()));
  workers::scoped<Ev>(width, std::move(events_tx), sender, stop,
                      [&](const fork_safe::Sender<pipeline::send::Job>& jobs) {
                        // The 50 ms limit bounds each scheduler wait, and so bounds how late a
                        // cancel is seen. The store and model are moved into the run here and must
                        // not be touched after this point.
                        pipeline::run::Run<pipeline::erased::Asker, store::Store, usage::Counters>
                            run(asker,
                                pipeline::run::Call{settings.backend.url.text(),
                                                    settings.backend.model.text()},
                                std::move(*store),
                                pipeline::run::Packer(limits, std::move(*model)),
                                pipeline::run::RunLimits{std::chrono::milliseconds(50), max_rows,
                                                         width},
                                *(*state)->counters, settings.count_cache_answers);
                        run.drive(host, events_rx, jobs, stop);
                      });
  return {};
}

}  // namespace velquorin::engine::facade
