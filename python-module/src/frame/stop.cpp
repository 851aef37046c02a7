// The frame failure, but for raising it, and the re-numbering of events.
#include "frame/stop.h"

namespace velquorin::py::frame::stop {

// With no facts, so that ErrorTraits<Stop>::unaccounted can later fill in the call's own.
Stop Stop::from(std::string_view text) { return Stop{Refused{std::string(text), std::nullopt}}; }

Stop Stop::after(std::string_view text, Facts facts) {
  return Stop{Refused{std::string(text), std::move(facts)}};
}

// Only a refusal takes the new facts, replacing any it held. Public, Accounted and EventsLost
// stops come back unchanged.
Stop Stop::with_facts(Stop stop, Facts facts) {
  if (auto* refused = std::get_if<Refused>(&stop.alternative)) refused->facts = std::move(facts);
  return stop;
}

// The whole rewrite is left to Events::renumber. Its false result, an index past `positions`, is
// reported as the fixed kOutsideInput sentence.
std::expected<void, std::string_view> reindex(result::Events& events,
                                              std::span<const std::uint64_t> positions) {
  if (!events.renumber(positions)) return std::unexpected(kOutsideInput);
  return {};
}

}  // namespace velquorin::py::frame::stop

namespace velquorin::py::worker {

using frame::stop::Stop;
using public_::results::call::Facts;

// Fills in facts only when a refusal holds none, so the first facts attached stay. For example, a
// refusal given 7 and then 8 still reports 7. Other forms pass through unchanged.
Stop ErrorTraits<Stop>::unaccounted(Stop stop, Facts facts) {
  if (auto* refused = std::get_if<Stop::Refused>(&stop.alternative); refused && !refused->facts) {
    refused->facts = std::move(facts);
  }
  return stop;
}

Stop ErrorTraits<Stop>::from_public(public_::error::Error error) {
  return Stop{Stop::Public{std::move(error)}};
}

// Public asks the error's own traits and may give none. Refused gives none until facts are
// attached. Accounted and EventsLost always carry facts.
std::optional<Facts> ErrorTraits<Stop>::facts(const Stop& stop) {
  struct Visit {
    std::optional<Facts> operator()(const Stop::Public& p) const {
      return ErrorTraits<public_::error::Error>::facts(p.error);
    }
    std::optional<Facts> operator()(const Stop::Accounted& a) const { return a.failure.facts; }
    std::optional<Facts> operator()(const Stop::Refused& r) const { return r.facts; }
    std::optional<Facts> operator()(const Stop::EventsLost& l) const { return l.facts; }
  };
  return std::visit(Visit{}, stop.alternative);
}

// Both engine forms report their error's own failure. Refused becomes a usage failure whose
// message is the refusal text, and EventsLost becomes a defect with the fixed kEventsLost
// sentence. Both set the flag to false.
Failure ErrorTraits<Stop>::failure(const Stop& stop) {
  struct Visit {
    [[nodiscard]] Failure operator()(const Stop::Public& p) const {
      return ErrorTraits<public_::error::Error>::failure(p.error);
    }
    [[nodiscard]] Failure operator()(const Stop::Accounted& a) const {
      return ErrorTraits<public_::error::Error>::failure(a.failure.error);
    }
    [[nodiscard]] Failure operator()(const Stop::Refused& r) const {
      return Failure{r.text, public_::error::name(public_::error::Kind::Usage), false};
    }
    [[nodiscard]] Failure operator()(const Stop::EventsLost&) const {
      return Failure{std::string(frame::stop::kEventsLost),
                     public_::error::name(public_::error::Kind::Defect), false};
    }
  };
  return std::visit(Visit{}, stop.alternative);
}

std::optional<result::Events> ErrorTraits<Stop>::events(const Stop& stop) {
  // An Accounted stop returns its details even when the list is empty, which is why the result is
  // present and not merely non-empty.
  if (const auto* a = std::get_if<Stop::Accounted>(&stop.alternative)) return a->failure.details;
  return std::nullopt;
}

}  // namespace velquorin::py::worker
