// Recognition over the present rows, one text at a time.
#include "frame/recognition.h"

#include <string>
#include <utility>

#include "public/results/tally.h"
#include "result/observations.h"

namespace velquorin::py::frame::recognition {

using core::json::Json;
using public_::options::CallOptions;
using stop::Stop;

Json indexed(Json event, std::uint64_t position) {
  if (!event.is_object()) return event;
  for (auto& [name, value] : event.as_object()) {
    if (name == "index") {
      value = Json::unsigned_integer(position);
      return event;
    }
  }
  event.as_object().emplace_back("index", Json::unsigned_integer(position));
  return event;
}

Outcome<std::vector<Entities>> each_named(const RecognizeCall& call,
                                          std::span<const std::string_view> texts,
                                          const CallOptions& options,
                                          std::optional<std::chrono::steady_clock::time_point> from) {
  const public_::results::tally::Tally tally = public_::results::tally::Tally::make();
  std::vector<Json> events;
  std::vector<Entities> found;
  found.reserve(texts.size());
  bool counted = false;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const result::Observations list = result::Observations::make();
    auto span = tally.start();
    CallOptions row = options;
    row.observer = [list](const public_::results::observation::RecordObservation& event) {
      list.push(event);
    };
    if (from) row.deadline_from = *from;
    auto recognized = call(texts[k], std::move(row));

    const public_::results::call::Facts* facts =
        recognized ? &recognized->facts : recognized.error().facts();
    if (facts != nullptr) {
      if (auto finished = std::move(span).finish(*facts); !finished) {
        return std::unexpected(Stop{Stop::Public{std::move(finished.error())}});
      }
      counted = true;
    }
    auto row_events = list.snapshot();
    if (!row_events) return std::unexpected(Stop{Stop::EventsLost{tally.facts()}});
    for (Json& event : *row_events) events.push_back(indexed(std::move(event), k));

    if (!recognized) {
      if (!counted) return std::unexpected(Stop{Stop::Public{std::move(recognized.error())}});
      return std::unexpected(Stop{Stop::Accounted{
          stop::AccountedFailure{tally.facts(), std::move(recognized.error()), std::move(events)}}});
    }
    found.push_back(std::move(recognized->value.entities));
  }
  return result::Completed<std::vector<Entities>>{tally.facts(), std::move(found), std::move(events)};
}

Outcome<std::vector<Entities>> each_named(const public_::engine::Engine& engine,
                                          const public_::recognize::Recognize& spec,
                                          std::span<const std::string_view> texts,
                                          const CallOptions& options,
                                          std::optional<std::chrono::steady_clock::time_point> from) {
  return each_named(
      [&](std::string_view text, CallOptions row) {
        return engine.recognize_with(spec, text, std::move(row));
      },
      texts, options, from);
}

}  // namespace velquorin::py::frame::recognition
