// What the recognize and relate runs need of the call that runs them: a
// place to hand each answered or failed planned question, numbered within
// its stage. The engine stops below the public layer, so the call's own
// observer (with its stop block and event writer) comes in through the
// small Observer interface, implemented above.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/question.h"
#include "engine/error.h"
#include "engine/pipeline/receipt.h"

namespace velquorin::engine::facade::observe {

// The stage of a planned question.
enum class Stage : std::uint8_t { Boundary, Kind, Edge, Relation };
inline constexpr std::size_t kStages = 4;

// "boundary", "kind", "edge", "relation".
std::string_view name(Stage stage) noexcept;

// One planned question's row as the call's observer gets it. Borrows the
// question and the receipt for the length of the call.
struct Question {
  Stage stage;
  // The question's place within its stage over the whole call, from 0.
  std::uint64_t position = 0;
  const core::question::Question& question;
  // Exactly one outcome: a planned place holds one question.
  const pipeline::receipt::Receipt& receipt;
};

// The call's end of the question events. Called on the run's scheduler
// thread, which is the call's own thread, once per row in planned order;
// an error fails the run with it (the observer's own fault, say).
class Observer {
 public:
  virtual ~Observer() = default;
  [[nodiscard]] virtual std::expected<void, error::Error> question(const Question& event) = 0;
};

// The per-call row context: the observer, if the call has one, and the
// per-stage counters that number its events. One per call, used by the
// call's thread only; not thread-safe.
class RowContext {
 public:
  // `observer` may be null (no events); it must outlive the context.
  explicit RowContext(Observer* observer = nullptr) noexcept : observer_(observer) {}

  // Numbers the question within its stage and hands it to the observer.
  [[nodiscard]] std::expected<void, error::Error> observe(
      Stage stage, const core::question::Question& question,
      const pipeline::receipt::Receipt& receipt);

  // How many questions of `stage` were observed so far.
  std::uint64_t count(Stage stage) const noexcept {
    return counters_[static_cast<std::size_t>(stage)];
  }

 private:
  Observer* observer_;
  std::array<std::uint64_t, kStages> counters_{};
};

}  // namespace velquorin::engine::facade::observe
