// The call's question events.
#include "result/observations.h"

#include <string>

namespace velquorin::py::result {

Observations Observations::make() { return Observations(std::make_shared<Shared>()); }

void Observations::push(const public_::results::observation::RecordObservation& event) const {
  if (event.question == nullptr) return;
  std::optional<core::json::Json> written;
  if (auto text = public_::results::observation::serialize(event)) {
    if (auto parsed = core::json::Json::parse(*text)) written = std::move(*parsed);
  }
  record(std::move(written));
}

void Observations::record(std::optional<core::json::Json> written) const {
  std::lock_guard lock(shared_->mutex);
  if (!written) {
    shared_->held.failed = true;
    return;
  }
  shared_->held.events.push_back(std::move(*written));
}

std::expected<std::vector<core::json::Json>, EventsLost> Observations::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->held.failed) return std::unexpected(EventsLost{});
  return shared_->held.events;
}

std::expected<std::vector<core::json::Json>, EventsLost> Observations::take() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->held.failed) return std::unexpected(EventsLost{});
  // Only a copy of a handle makes a new one, so a count of one stays one.
  if (shared_.use_count() == 1) return std::move(shared_->held.events);
  return shared_->held.events;
}

}  // namespace velquorin::py::result
