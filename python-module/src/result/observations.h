// A call's question events, gathered while the call runs: the observer of
// the call's options pushes every event it is handed, and the call runner
// takes a snapshot at the end. Value events (a judged value, annotations, a
// recognition, a find's choice, a relate result) carry no question and are
// not kept. Python-free: pushes run on the call's own thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "public/results/observation.h"

namespace velquorin::py::result {

// Why a snapshot has no events: one of them could not be written.
struct EventsLost {
  std::string_view message() const noexcept { return "a question event could not be written"; }
};

// A shared handle: copies refer to the same list. Any thread may push or
// take a snapshot; one mutex guards both, held only to append or copy.
class Observations {
 public:
  static Observations make();

  // Writes a question event as its JSON object (before the lock is taken)
  // and appends it; a write that fails marks the list failed for good.
  void push(const public_::results::observation::RecordObservation& event) const;

  // Appends one event already written, or, given none (its write failed),
  // marks the list failed. What push does after writing; tests and the
  // probe call it to reach a failed write.
  void record(std::optional<core::json::Json> written) const;

  // A copy of the events in push order, or EventsLost once any event could
  // not be written (later events are still appended, but never shown).
  [[nodiscard]] std::expected<std::vector<core::json::Json>, EventsLost> snapshot() const;

  // As snapshot, but when this is the last handle on the list (no thread can
  // push or read any more) the events are moved out, not copied, and the
  // list is left empty. The runner's own reading, after the call thread has
  // let go of its handles.
  [[nodiscard]] std::expected<std::vector<core::json::Json>, EventsLost> take() const;

 private:
  struct Held {
    std::vector<core::json::Json> events;
    bool failed = false;
  };
  struct Shared {
    std::mutex mutex;
    Held held;  // guarded by mutex
  };
  explicit Observations(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace velquorin::py::result
