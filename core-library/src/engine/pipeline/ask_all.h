// The one entry of every call into the request pipeline: Engine::ask_all.
// The run and its workers are compiled once (engine/pipeline/ask_all.cpp);
// each caller's asker and host reach them through the adapters of
// engine/pipeline/erased.h.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "engine/cancel.h"
#include "engine/error.h"
#include "engine/facade.h"
#include "engine/pipeline.h"
#include "engine/pipeline/erased.h"

namespace velquorin::engine::facade {

// Engine::ask_all over the boxed asker and host.
[[nodiscard]] std::expected<void, error::Error> ask_erased(const Engine& engine,
                                                           pipeline::erased::Asker& asker,
                                                           const CallSettings& call,
                                                           pipeline::erased::MakeHost make_host,
                                                           const Cancel& stop);

template <class A, class MakeHost>
[[nodiscard]] std::expected<void, error::Error> Engine::ask_all(A& asker, const CallSettings& call,
                                                                MakeHost make_host,
                                                                const Cancel& stop) const {
  using I = typename A::Input;
  using M = typename A::Miss;
  using H = decltype(make_host(std::declval<pipeline::Port<I, M>>()));
  pipeline::erased::AskerOf<A> boxed(asker);
  std::optional<pipeline::erased::HostOf<A, H>> host;
  return ask_erased(
      *this, boxed, call,
      [&](pipeline::Port<pipeline::erased::Box, pipeline::erased::Box> port)
          -> pipeline::erased::Host& {
        host.emplace(make_host(pipeline::erased::port_of<I, M>(std::move(port))));
        return *host;
      },
      stop);
}

}  // namespace velquorin::engine::facade
