// What a call's observer receives: a question event, one per answered or
// failed question of a record, or a value event that carries no question;
// how an observed question is computed from a reply, and its JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/answer.h"
#include "core/question.h"
#include "core/reply.h"
#include "core/result.h"
#include "core/threshold.h"
#include "engine/error.h"
#include "engine/facade/judgment.h"
#include "engine/facade/observe.h"
#include "public/error.h"
#include "public/results.h"

namespace velquorin::public_::options {
class Stop;
}  // namespace velquorin::public_::options
namespace velquorin::public_::recognize {
struct Recognized;
}  // namespace velquorin::public_::recognize
namespace velquorin::public_::relate {
struct Edge;
}  // namespace velquorin::public_::relate

namespace velquorin::public_::results::observation {

// What one answered or failed question showed. A plain value; every text is
// a copy.
struct ObservedQuestion {
  std::string question_sha256;
  std::string model;
  std::string url;
  // Request digests, 64 lowercase hex characters each.
  std::vector<std::string> requests;
  // This question's share of the requests sent.
  std::uint64_t requests_sent = 0;
  bool cached = false;
  // 1 when the question failed, else 0.
  std::uint64_t failed_questions = 0;
  // Absent when the question failed.
  std::optional<Judgment> answer;
  // Present only when the question failed.
  std::optional<core::reply::BackendFailureCause> failed;
  std::optional<Probabilities> probabilities;
  std::optional<double> confidence;
  // This question's share of the reply's tokens; absent without usage.
  std::optional<Usage> usage;

  // The observation of `outcome`, one of the `parts` questions (0 counts as
  // 1) that share `reply`'s requests and tokens, at `position`. Fails only
  // with the defect "a question digest could not be written".
  [[nodiscard]] static std::expected<ObservedQuestion, error::Error> from_reply(
      const core::question::Question& question,
      const std::optional<core::threshold::Threshold>& threshold,
      std::optional<std::string_view> profile, std::string_view url,
      const core::reply::AnswerOutcome& outcome, const core::reply::Reply& reply,
      std::string request, std::uint64_t requests_sent, bool cached, std::uint64_t parts,
      std::uint64_t position);

  // The observation of one member of an annotated record: its entry's
  // outcome in a one-outcome reply of the member's `usage` and `model`, with
  // the member's requests sent and cached flag (a failed entry has no
  // threshold). Fails as from_reply.
  [[nodiscard]] static std::expected<ObservedQuestion, error::Error> from_annotated(
      const core::result::AnnotatedEntry& entry, std::optional<std::string_view> profile,
      std::string_view url, std::string_view model, std::optional<core::result::Usage> usage,
      std::uint64_t requests_sent, bool cached);

  friend bool operator==(const ObservedQuestion&, const ObservedQuestion&) = default;
};

// The share of `total` that falls to `position` of `parts` (0 counts as 1):
// total / parts, plus one for the first total % parts positions, so the
// shares add up to the total.
std::uint64_t share(std::uint64_t total, std::uint64_t parts, std::uint64_t position) noexcept;

// The value a judgment is written as: a decision class 0 as true, 1 as
// false, 2 as null; a choice as its label or null; tags as the list; a
// score as the number.
core::answer::Value bare(const Judgment& judgment);

// The value events, by what they report.
enum class ValueEvent : std::uint8_t { Judged, Annotated, Recognized, FindChoice, Related };

// A plain value; `question` and `judged` are borrowed for the duration of
// the observer's call.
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
  // The judged value of a Judged event.
  const Judgment* judged = nullptr;
  // The chosen unit of a FindChoice event, none when none was chosen.
  std::optional<std::uint64_t> choice = {};
  // The value of a Recognized event: its entities, JSON and relations.
  const recognize::Recognized* recognized = nullptr;
  // The edges of a Related event.
  const std::vector<relate::Edge>* edges = nullptr;
  // The (member name, value) entries of an Annotated event.
  const std::vector<std::pair<std::string, core::result::AnnotatedValue>>* annotations = nullptr;
};

// A question event as one JSON object with its members in byte order of
// their names: "answer" (unless failed), "cached", "confidence", "failed"
// (when failed), "failed_questions", "index", "member", "model",
// "position", "probabilities", "question_sha256", "requests",
// "requests_sent", "stage", "url", "usage"; optional members only when
// present. A value event has no JSON form: the defect "a row event has no
// JSON form".
[[nodiscard]] std::expected<std::string, error::Error> serialize(const RecordObservation& event);

// Hands the observer the question event of one recognition or relation
// stage answer: index 0, the stage's name, the position the run numbered it
// with; nothing without an observer. Runs inside an engine run, so its
// failures are the engine's defects: "an observed question has more than one
// answer", "an observed question digest could not be written", "the
// question observer panicked".
[[nodiscard]] std::expected<void, velquorin::engine::error::Error> observe_question(
    options::Stop& stop, std::string_view url,
    const velquorin::engine::facade::observe::Question& event);

// The call's observer as the stage observer of recognize and relate runs.
// Borrows the stop block; used on the call's own thread only.
class StageObserver final : public velquorin::engine::facade::observe::Observer {
 public:
  StageObserver(options::Stop& stop, std::string url) : stop_(stop), url_(std::move(url)) {}
  [[nodiscard]] std::expected<void, velquorin::engine::error::Error> question(
      const velquorin::engine::facade::observe::Question& event) override {
    return observe_question(stop_, url_, event);
  }

 private:
  options::Stop& stop_;
  std::string url_;
};

}  // namespace velquorin::public_::results::observation
