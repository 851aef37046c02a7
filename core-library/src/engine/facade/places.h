// One run over the places of planned asks (a find, a recognition step, a
// relate call): every place is one input, asked in planned order, and each
// row reaches the caller's sink in that order on the calling thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "engine/facade.h"
#include "engine/facade/each.h"
#include "engine/pipeline.h"
#include "engine/pipeline/ask_all.h"
#include "engine/pipeline/receipt.h"

namespace velquorin::engine::facade::places {

// Packs `asks` under `bound` (its refusal is the result), then runs them:
// `sink(index, receipt)` gets each answered row, numbered from 0, and may
// move parts out of the receipt (nothing reads it afterwards); an error
// it returns, or a row's failure, stops the run and is the result. After a
// run that needed two or more requests, a call found stopped or past its
// deadline fails with that error even though every answer arrived (a
// one-request run's answers stand); with `deadline_after` off only a stop
// counts then, not a passed deadline. Fewer rows than places is the Defect
// "a planned question had no answer". A caller that packed `asks` under
// `bound` already passes the number of requests that gave as `packed`, and
// they are not packed again here.
template <class Sink>
[[nodiscard]] std::expected<void, error::Error> run(
    const Engine& engine, const each::Asks& asks, each::Bound bound, Sink&& sink,
    const Cancel& stop, bool deadline_after = true,
    std::optional<std::size_t> packed = std::nullopt) {
  if (!packed) {
    auto planned = asks.count(engine.settings().backend, engine.settings().profile, bound);
    if (!planned) return std::unexpected(std::move(planned.error()));
    packed = *planned;
  }

  each::Each asker(asks);
  std::optional<error::Error> failure;
  std::size_t rows = 0;
  std::vector<std::size_t> inputs(asks.places());
  for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i] = i;
  CallSettings call;
  call.batch = asks.inputs();
  call.questions_per_request = bound.question_cap;
  call.apply_request_bytes = bound.apply_request_bytes;
  using Row = each::Each::Row;
  using Host = pipeline::Eager<std::size_t, Row, error::Error>;
  auto ran = engine.ask_all(
      asker, call,
      [&](pipeline::Port<std::size_t, error::Error> port) {
        return Host(std::move(port), std::move(inputs),
                    [&](std::size_t, std::expected<Row, pipeline::Failed<error::Error>> r) {
                      if (failure) return true;
                      if (!r) {
                        failure = pipeline::failed_error(std::move(r.error()));
                        return true;
                      }
                      if (auto taken = sink(rows, *r); !taken) {
                        failure = std::move(taken.error());
                        return true;
                      }
                      ++rows;
                      return false;
                    });
      },
      stop);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (failure) return std::unexpected(std::move(*failure));
  if (*packed > 1) {
    auto s = stop.remaining_without_check();
    if (!s && (deadline_after || s.error().kind() == error::Error::Kind::Cancelled)) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (rows < asks.places()) return std::unexpected(error::Defect{"a planned question had no answer"});
  return {};
}

}  // namespace velquorin::engine::facade::places
