// A call's question events, gathered while the call runs: the observer of
// the call's options pushes every event it is handed, and the call runner
// takes a snapshot at the end. Value events (a judged value, annotations, a
// recognition, a find's choice, a relate result) carry no question and are
// not kept. Python-free: pushes run on the call's own thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>

#include "public/results/observation.h"
#include "result/events.h"

namespace velquorin::py::result {

// A shared handle: copies refer to the same list. Any thread may push or
// take a snapshot; one mutex guards the list, held to append one event in
// its compact form or to make a view.
class Observations {
 public:
  static Observations make();

  // Appends a question event; an event that cannot be kept (a text that is
  // not UTF-8) marks the list failed for good.
  void push(const public_::results::observation::RecordObservation& event) const;

  // Marks the list failed, as an event that cannot be kept does (tests and
  // the probe reach a lost event this way).
  void lose() const;

  // The events pushed so far, in push order, as a view that shares the list
  // (later pushes do not show in it); or EventsLost once any event could not
  // be kept (later events are still appended, but never shown).
  [[nodiscard]] std::expected<Events, EventsLost> snapshot() const;

  // As snapshot, and the list starts again empty: the view is then the
  // list's only holder, so renumbering it needs no copy. The reading of a
  // run that owns the list, once its operation has returned.
  [[nodiscard]] std::expected<Events, EventsLost> take() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();  // guarded by mutex
    bool failed = false;                                            // guarded by mutex
  };
  explicit Observations(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace velquorin::py::result
