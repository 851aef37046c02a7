// The one entry of every call into the request pipeline: Engine::ask_all.
#pragma once

#include <expected>
#include <utility>

#include "core/pack.h"
#include "engine/facade.h"
#include "engine/fork_safe.h"
#include "engine/pipeline.h"
#include "engine/pipeline/run.h"
#include "engine/pipeline/send.h"
#include "engine/store.h"
#include "engine/store/probe.h"
#include "engine/usage.h"
#include "engine/workers/scoped.h"

namespace velquorin::engine::facade {

template <class A, class MakeHost>
std::expected<void, error::Error> Engine::ask_all(A& asker, const CallSettings& call,
                                                  MakeHost make_host, const Cancel& stop) const {
  using Ev = pipeline::Event<typename A::Input, typename A::Miss>;
  auto state = this->state(stop);
  if (!state) return std::unexpected(std::move(state.error()));
  auto store = this->store(**state);
  if (!store) return std::unexpected(std::move(store.error()));
  auto model = core::pack::model_json(settings_.backend.model.text());
  if (!model) return std::unexpected(error::Defect{"a model could not be written as JSON"});
  const core::pack::packer::Limits limits = pack_limits(call);
  const std::size_t width = (*state)->width;
  const std::size_t max_rows =
      pipeline::run::max_rows_of(width, static_cast<std::size_t>(limits.batch));
  std::optional<store::probe::Probe> probe;
  if (*store) probe = (*store)->probe();
  const pipeline::send::Sender sender(*this, *state,
                                      *model, call, std::move(probe));
  auto [events_tx, events_rx] = fork_safe::channel<Ev>();
  auto host = make_host(pipeline::Port<typename A::Input, typename A::Miss>(events_tx.clone()));
  workers::scoped<Ev>(width, std::move(events_tx), sender, stop,
                      [&](const fork_safe::Sender<pipeline::send::Job>& jobs) {
                        pipeline::run::Run<A, store::Store, usage::Counters> run(
                            asker,
                            pipeline::run::Call{settings_.backend.url.text(),
                                                settings_.backend.model.text()},
                            std::move(*store),
                            pipeline::run::Packer(limits, std::move(*model)),
                            pipeline::run::RunLimits{std::chrono::milliseconds(50), max_rows,
                                                     width},
                            *(*state)->counters, settings_.count_cache_answers);
                        run.drive(host, events_rx, jobs, stop);
                      });
  return {};
}

}  // namespace velquorin::engine::facade
