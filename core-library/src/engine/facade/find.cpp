/*
 * Engine::find answers a find's one planned question. It adds the find's plan to a fresh Asks,
 * runs it with no question cap and no request-byte limit, and keeps the one receipt it sinks. That
 * receipt's single outcome must hold an answer, which find.select maps to a selection. The result
 * carries the selection, the answer and the receipt.
 */
#include <limits>

#include "engine/facade.h"
#include "engine/facade/each.h"
#include "engine/facade/places.h"

namespace velquorin::engine::facade {

std::expected<Found, error::Error> Engine::find(const core::find::Find& find,
                                                const Cancel& stop) const {
  each::Asks asks;
  if (auto added = asks.add(settings_.backend, find.plan()); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (asks.questions().empty()) return std::unexpected(error::Defect{"a find question had no answer"});

  std::optional<pipeline::receipt::Receipt> row;
  auto ran = places::run(
      *this, asks, each::Bound{std::nullopt, false},
      [&](std::size_t, const pipeline::receipt::Receipt& r) -> std::expected<void, error::Error> {
        row = r;
        return {};
      },
      stop);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!row) return std::unexpected(error::Defect{"a find question had no answer"});
  if (row->reply.outcomes.size() != 1 || !row->reply.outcomes.front().answered()) {
    return std::unexpected(error::Defect{"the adapter answered no question"});
  }
  core::answer::Answer answer = *row->reply.outcomes.front().answer();
  auto selection = find.select(answer);
  if (!selection) return std::unexpected(error::Defect{"a find choice could not be mapped"});
  return Found{std::move(*selection), std::move(answer), std::move(*row)};
}

}  // namespace velquorin::engine::facade
