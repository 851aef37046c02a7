/*
 * Turns a finished find call into the two observer events a find shows. The first is one question
 * event built from the first planned question and the first outcome of the reply, with the find's
 * own digest in place of the planned question's. The second is a FindChoice event naming the
 * chosen unit. Both use index 0, so a find looks like a single record to the observer. Any missing
 * plan, reply outcome or digest is returned as a defect before the observer hears anything.
 */
#include "public/bulk/observation.h"

#include <optional>
#include <string_view>
#include <utility>

#include "public/results/observation.h"

namespace velquorin::public_::bulk::observation {

using error::Error;
namespace observed = results::observation;

std::expected<void, Error> observe_find(options::Stop& stop,
                                        const velquorin::engine::facade::Engine& engine,
                                        const question::Question& question,
                                        const core::find::Find& find,
                                        const velquorin::engine::facade::Found& found) {
  // Without an observer nothing is built and nothing is checked, so even an empty plan or reply
  // goes unreported on this path.
  if (!stop.has_observer()) return {};
  // Both checks guard the front() calls below; with no planned question or no outcome there is
  // nothing to build the event from.
  if (find.plan().questions().empty()) return std::unexpected(Error::defect("find planned no question"));
  const core::reply::Reply& reply = found.answered.reply;
  if (reply.outcomes.empty()) return std::unexpected(Error::defect("find returned no question"));
  std::optional<std::string_view> profile;
  // The profile text is passed only when the question names a profile; otherwise the event carries
  // none.
  if (question.profile()) profile = question.profile()->text();
  auto made = observed::ObservedQuestion::from_reply(
      find.plan().questions().front(), std::nullopt, profile, engine.settings().backend.url.text(),
      reply.outcomes.front(), reply, found.answered.key, found.answered.requests,
      found.answered.cached, 1, 0);
  if (!made) return std::unexpected(std::move(made.error()));
  // The find is known by its own digest, which the units do not enter.
  auto digest = find.question_sha256();
  if (!digest) return std::unexpected(Error::defect("a find digest could not be written"));
  made->question_sha256 = std::move(*digest);
  // The question event has to come first; the choice event after it refers to the same record
  // index 0.
  stop.observe(observed::RecordObservation{.question = &*made, .index = 0, .position = 0});
  std::optional<std::uint64_t> choice;
  // A selection with no unit leaves choice empty, which is how the choice event reports "none".
  if (found.selection.unit) choice = static_cast<std::uint64_t>(*found.selection.unit);
  stop.observe(observed::RecordObservation{
      .value_event = observed::ValueEvent::FindChoice, .index = 0, .choice = choice});
  return {};
}

}  // namespace velquorin::public_::bulk::observation
