// Recognition over the present rows, one text at a time.
#include "frame/recognition.h"

#include <memory>
#include <string>
#include <utility>

#include "public/results/tally.h"
#include "result/observations.h"

namespace velquorin::py::frame::recognition {

using public_::options::CallOptions;
using stop::Stop;

// Each text is asked in turn with its own observer list and its own tally span, which is finished
// with whatever facts the call returned, whether it succeeded or failed. Its events then join the
// shared log under the text's place `k`, so a failure at row `k` still carries the events of rows
// 0 through `k`.
Outcome<std::vector<Entities>> each_named(const RecognizeCall& call,
                                          std::span<const std::string_view> texts,
                                          const CallOptions& options,
                                          std::optional<std::chrono::steady_clock::time_point> from) {
  // One tally for the whole run: each row's span adds to it, and `tally.facts()` reads the sum of
  // the spans finished so far.
  const public_::results::tally::Tally tally = public_::results::tally::Tally::make();
  // Every row's events, each numbered by its row.
  const auto events = std::make_shared<result::EventLog>();
  std::vector<Entities> found;
  found.reserve(texts.size());
  // Set once any span has been finished. It decides below whether a failed row becomes an
  // accounted failure or the bare public error.
  bool counted = false;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // A fresh list for each row, so that the events taken after the call are this row's alone and
    // can be numbered by `k`.
    const result::Observations list = result::Observations::make();
    auto span = tally.start();
    // A copy of the caller's options, so that setting this row's observer and deadline leaves
    // `options` unchanged for the next row.
    CallOptions row = options;
    row.observer = [list](const public_::results::observation::RecordObservation& event) {
      list.push(event);
    };
    if (from) row.deadline_from = *from;
    auto recognized = call(texts[k], std::move(row));

    // A failed call may still carry facts; when its error has none, `facts` is null and this row
    // adds nothing to the tally.
    const public_::results::call::Facts* facts =
        recognized ? &recognized->facts : recognized.error().facts();
    if (facts != nullptr) {
      // Finishing consumes the span. A tally refusal ends the run as a plain public stop, before
      // this row's events are taken.
      if (auto finished = std::move(span).finish(*facts); !finished) {
        return std::unexpected(Stop{Stop::Public{std::move(finished.error())}});
      }
      counted = true;
    }
    auto row_events = list.take();
    // A lost take ends the run as EventsLost with the facts summed so far, this row's included
    // when they were counted.
    if (!row_events) return std::unexpected(Stop{Stop::EventsLost{tally.facts()}});
    events->append_indexed(*row_events, k);

    if (!recognized) {
      // Only when no call was counted, this one included, does the caller get the error alone,
      // without facts or events.
      if (!counted) return std::unexpected(Stop{Stop::Public{std::move(recognized.error())}});
      return std::unexpected(Stop{Stop::Accounted{
          stop::AccountedFailure{tally.facts(), std::move(recognized.error()), result::Events::of(events)}}});
    }
    found.push_back(std::move(recognized->value.entities));
  }
  // Every row succeeded: the summed facts, one entity list per text in `texts` order, and the
  // whole log.
  return result::Completed<std::vector<Entities>>{tally.facts(), std::move(found),
                                                  result::Events::of(events)};
}

Outcome<std::vector<Entities>> each_named(const public_::engine::Engine& engine,
                                          const public_::recognize::Recognize& spec,
                                          std::span<const std::string_view> texts,
                                          const CallOptions& options,
                                          std::optional<std::chrono::steady_clock::time_point> from) {
  // The lambda holds `engine` and `spec` by reference; it is used only inside the call below,
  // while both are still alive.
  return each_named(
      [&](std::string_view text, CallOptions row) {
        return engine.recognize_with(spec, text, std::move(row));
      },
      texts, options, from);
}

}  // namespace velquorin::py::frame::recognition
