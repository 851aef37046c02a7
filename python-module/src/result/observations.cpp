// The call's question events.
#include "result/observations.h"

#include <utility>

namespace velquorin::py::result {

Observations Observations::make() { return Observations(std::make_shared<Shared>()); }

void Observations::push(const public_::results::observation::RecordObservation& event) const {
  // Value events carry no question and are dropped before the lock is taken.
  if (event.question == nullptr) return;
  std::lock_guard lock(shared_->mutex);
  // A refused append marks the list failed for good. Later events are still appended, but snapshot
  // and take then return EventsLost.
  if (!shared_->log->append(event)) shared_->failed = true;
}

void Observations::lose() const {
  std::lock_guard lock(shared_->mutex);
  shared_->failed = true;
}

std::expected<Events, EventsLost> Observations::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->failed) return std::unexpected(EventsLost{});
  return Events::of(shared_->log);
}

std::expected<Events, EventsLost> Observations::take() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->failed) return std::unexpected(EventsLost{});
  // The fresh empty log replaces the old one under the lock. The returned view is then the old
  // log's only holder, and later pushes go to the new log.
  Events events = Events::of(std::exchange(shared_->log, std::make_shared<EventLog>()));
  return events;
}

}  // namespace velquorin::py::result
