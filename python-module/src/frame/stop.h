// The one error of the frame and column calls (`Stop`): a public error as the
// engine gave it; a public error with what the call had gathered when it
// failed (its facts and its question events, already numbered by input
// row); a refusal told by a text (a bad input table, or engine output that
// does not fit the input); or the loss of the call's question events. It
// is a call error (worker::WorkerError) like the public error, so the call
// runner and the receipts treat both alike.
//
// Also the re-numbering of a call's question events from the rows sent to
// the engine to the rows of the input column.
//
// Python-free but for raising (frame/host/raised.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "public/error.h"
#include "public/results/call.h"
#include "result/events.h"
#include "worker/error.h"

namespace velquorin::py::frame::stop {

using Facts = public_::results::call::Facts;

// A failure of the engine over the present rows, with the call's facts and
// the question events recorded up to it, numbered by input row.
struct AccountedFailure {
  Facts facts;
  public_::error::Error error;
  result::Events details;
};

struct Stop {
  struct Public {
    public_::error::Error error;
  };
  struct Accounted {
    AccountedFailure failure;
  };
  // Always raised as a usage error with the text as its whole message,
  // whatever the text says.
  struct Refused {
    std::string text;
    std::optional<Facts> facts;
  };
  // "a question event could not be written"; the facts are the call's.
  struct EventsLost {
    Facts facts;
  };

  std::variant<Public, Accounted, Refused, EventsLost> alternative;

  // A refusal without facts; the call thread attaches the call's own.
  static Stop from(std::string_view text);
  // A refusal with the facts of the call so far.
  static Stop after(std::string_view text, Facts facts);
  // A refusal with `facts` in place of any it held; any other stop as it
  // was (the facts are dropped).
  static Stop with_facts(Stop stop, Facts facts);
};

inline constexpr std::string_view kEventsLost = "a question event could not be written";
inline constexpr std::string_view kOutsideInput = "the engine observed a row outside the input";

// Re-numbers `events`: each event's index names a present row (its place
// among the rows sent) and becomes that row's place among all input rows,
// `positions[index]`. Everything else, and the order of the events, stays.
// An event whose index is past the present rows gives kOutsideInput; the
// events are then unusable. (Every event holds a whole index by its form,
// so the text for a row without one has no cause here.) In place when the
// list is this caller's alone, else on a copy of its own.
[[nodiscard]] std::expected<void, std::string_view> reindex(result::Events& events,
                                                           std::span<const std::uint64_t> positions);

}  // namespace velquorin::py::frame::stop

namespace velquorin::py::worker {

template <>
struct ErrorTraits<frame::stop::Stop> {
  using Stop = frame::stop::Stop;
  // A refusal without facts takes `facts`; anything else is kept as it is.
  static Stop unaccounted(Stop stop, public_::results::call::Facts facts);
  // A refusal of the call thread itself (the deadline, a tally sum): the
  // public error as it came.
  static Stop from_public(public_::error::Error error);
  static std::optional<public_::results::call::Facts> facts(const Stop& stop);
  // Needs the interpreter lock (frame/host/raised.cpp).
  [[nodiscard]] static PyError raised(Stop stop);
  [[nodiscard]] static Failure failure(const Stop& stop);
  // The accounted failure's question events (possibly none); nothing for
  // the other forms.
  static std::optional<result::Events> events(const Stop& stop);
};

}  // namespace velquorin::py::worker
