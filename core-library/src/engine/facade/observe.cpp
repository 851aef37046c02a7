/*
 * Names each stage in lowercase and numbers the rows handed to a call's observer. observe takes
 * the stage's counter, advances it, and passes the question on with its position.
 */
#include "engine/facade/observe.h"

#include <utility>

namespace velquorin::engine::facade::observe {

std::string_view name(Stage stage) noexcept {
  switch (stage) {
    case Stage::Boundary:
      return "boundary";
    case Stage::Kind:
      return "kind";
    case Stage::Edge:
      return "edge";
    case Stage::Relation:
      return "relation";
  }
  std::unreachable();
}

std::expected<void, error::Error> RowContext::observe(Stage stage,
                                                      const core::question::Question& question,
                                                      const pipeline::receipt::Receipt& receipt) {
  std::uint64_t& counter = counters_[static_cast<std::size_t>(stage)];
  // The counter advances before the null check, so count includes rows seen with or without an
  // observer; positions start at 0.
  const std::uint64_t position = counter++;
  if (observer_ == nullptr) return {};
  return observer_->question(Question{stage, position, question, receipt});
}

}  // namespace velquorin::engine::facade::observe
