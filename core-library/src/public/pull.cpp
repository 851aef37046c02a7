#include "public/pull.h"

#include <utility>

#include "public/bulk/observation.h"

namespace velquorin::public_::pull {

error::Error scheduler_not_started() {
  return error::Error::defect("the record scheduler could not start");
}

std::expected<velquorin::engine::facade::Found, error::Error> found(
    options::Stop& stop, const velquorin::engine::Cancel& cancel,
    const velquorin::engine::facade::Engine& engine, const question::Question& question,
    const core::find::Find& find) {
  auto asked = engine.find(find, cancel);
  if (!asked) return std::unexpected(error::Error::from(std::move(asked.error())));
  if (auto shown = bulk::observation::observe_find(stop, engine, question, find, *asked); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  return std::move(*asked);
}

}  // namespace velquorin::public_::pull
