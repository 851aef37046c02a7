#include <limits>

#include "engine/facade.h"
#include "engine/facade/each.h"
#include "engine/pipeline/ask_all.h"

namespace velquorin::engine::facade {

std::expected<Found, error::Error> Engine::find(const core::find::Find& find,
                                                const Cancel& stop) const {
  each::Asks asks;
  if (auto added = asks.add(settings_.backend, find.plan()); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (asks.questions().empty()) return std::unexpected(error::Defect{"a find question had no answer"});
  auto planned = asks.requests(settings_.backend, settings_.profile,
                               each::Bound{std::nullopt, false});
  if (!planned) return std::unexpected(std::move(planned.error()));

  each::Each asker(asks);
  std::optional<pipeline::receipt::Receipt> row;
  std::optional<error::Error> failure;
  std::size_t rows = 0;
  std::vector<std::size_t> places(asks.places());
  for (std::size_t i = 0; i < places.size(); ++i) places[i] = i;
  CallSettings call;
  call.batch = asks.inputs();
  call.apply_request_bytes = false;
  using Host = pipeline::Eager<std::size_t, each::Each::Row, error::Error>;
  auto ran = ask_all(
      asker, call,
      [&](pipeline::Port<std::size_t, error::Error> port) {
        return Host(std::move(port), std::move(places),
                    [&](std::size_t, std::expected<each::Each::Row, pipeline::Failed<error::Error>> r) {
                      ++rows;
                      if (!r) {
                        failure = pipeline::failed_error(std::move(r.error()));
                        return true;
                      }
                      row = std::move(*r);
                      return false;
                    });
      },
      stop);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (failure) return std::unexpected(std::move(*failure));
  if (planned->size() > 1) {
    if (auto s = stop.remaining_without_check(); !s) return std::unexpected(std::move(s.error()));
  }
  if (rows < asks.places()) return std::unexpected(error::Defect{"a planned question had no answer"});
  if (!row) return std::unexpected(error::Defect{"a find question had no answer"});
  if (row->reply.outcomes.size() != 1 || !row->reply.outcomes.front().answered()) {
    return std::unexpected(error::Defect{"the adapter answered no question"});
  }
  const core::answer::Answer& answer = *row->reply.outcomes.front().answer();
  auto selection = find.select(answer);
  if (!selection) return std::unexpected(error::Defect{"a find choice could not be mapped"});
  return Found{std::move(*selection), answer};
}

}  // namespace velquorin::engine::facade
