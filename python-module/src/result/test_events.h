// Question events for the module's C++ tests: plain answered events with
// the index, member, stage and position a test names, and the indexes of a
// list. Test builds only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "public/results/observation.h"
#include "result/events.h"

namespace velquorin::py::test_events {

// A decided question as the engine would observe it.
inline public_::results::observation::ObservedQuestion plain_question(std::string model = "model-a") {
  public_::results::observation::ObservedQuestion q;
  q.question_sha256 = std::string(64, 'a');
  q.model = std::move(model);
  q.url = "http://127.0.0.1:1/v1";
  q.requests = {std::string(64, 'b')};
  q.requests_sent = 1;
  q.answer = public_::results::Judgment{public_::results::Judgment::Decision{0}};
  q.probabilities = public_::results::Probabilities{0.75};
  q.usage = public_::results::Usage{10, 1};
  return q;
}

struct EventSpec {
  std::uint64_t index = 0;
  std::optional<std::string> member = {};
  std::optional<std::string> stage = {};
  std::uint64_t position = 0;
};

// The plain event of `spec`.
inline public_::results::observation::RecordObservation observation_of(
    const public_::results::observation::ObservedQuestion& q, const EventSpec& spec) {
  return {.question = &q, .index = spec.index, .member = spec.member, .stage = spec.stage,
          .position = spec.position};
}

// A list of plain events, one per spec, in order.
inline result::Events events_of(std::initializer_list<EventSpec> specs) {
  const auto q = plain_question();
  auto log = std::make_shared<result::EventLog>();
  for (const EventSpec& spec : specs) {
    if (!log->append(observation_of(q, spec))) return {};
  }
  return result::Events::of(std::move(log));
}

// `n` plain events numbered from `first`.
inline result::Events numbered(std::uint64_t n, std::uint64_t first = 0) {
  const auto q = plain_question();
  auto log = std::make_shared<result::EventLog>();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!log->append(observation_of(q, {.index = first + i}))) return {};
  }
  return result::Events::of(std::move(log));
}

inline std::vector<std::uint64_t> indexes(const result::Events& events) {
  std::vector<std::uint64_t> out;
  for (const result::QuestionEvent& e : events) out.push_back(e.index);
  return out;
}

}  // namespace velquorin::py::test_events
