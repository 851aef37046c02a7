// What a call's observer receives: a question event, one per answered or
// failed question of a record, or a value event that carries no question.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velquorin::public_::results::observation {

// What one answered or failed question showed (built from each reply).
struct ObservedQuestion;

// The value events, by what they report.
enum class ValueEvent : std::uint8_t { Judged, Annotated, Recognized, FindChoice, Related };

// A plain value; `question` is borrowed for the duration of the observer's
// call.
struct RecordObservation {
  // Null for a value event.
  const ObservedQuestion* question = nullptr;
  // Only for a value event.
  std::optional<ValueEvent> value_event = {};
  // The record's position in the call's input, from 0.
  std::uint64_t index = 0;
  std::optional<std::string> member = {};
  std::optional<std::string> stage = {};
  std::uint64_t position = 0;
};

}  // namespace velquorin::public_::results::observation
