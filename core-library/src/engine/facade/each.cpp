/*
 * Implements planned asks. Asks gathers each plan's wire asks and questions, plus one place per
 * question: the index of its first ask and the ask count, which tile the asks. pack runs every
 * place, in order, through a single Packer. requests uses it to write bodies, and count runs the
 * same packing without bodies, so both accept and refuse alike. Each serves the pipeline one place
 * at a time: asks copies a place's asks, and row reads that single question's answers into a
 * receipt. check_model keeps one call to one model version.
 */
#include "engine/facade/each.h"

#include <algorithm>
#include <limits>

#include "core/adapters/vantoline.h"
#include "core/adapters/vantoline/response.h"

namespace velquorin::engine::facade::each {

namespace {

constexpr std::uint64_t kPairCap = 400;
constexpr std::string_view kPlaceAsksNothing = "a place asks nothing";

}  // namespace

Bound Bound::pairs(const std::optional<core::backend_profile::BackendProfile>& profile) {
  std::uint64_t cap = kPairCap;
  // The cap is the smaller of 400 and the profile's max_questions. For example, a profile of 100
  // gives 100, and a profile of 1000 gives 400.
  if (profile && profile->max_questions) cap = std::min<std::uint64_t>(cap, *profile->max_questions);
  return Bound{cap, true};
}

std::expected<Asks::Wire, error::Error> Asks::wire(const core::backend::Backend& backend,
                                                   const core::plan::Plan& plan) const {
  auto wire = core::pack::asks(backend.url.text(), plan);
  if (!wire) return std::unexpected(error::Defect{"a request could not be written as JSON"});
  std::vector<std::pair<std::size_t, std::size_t>> places;
  places.reserve(plan.questions().size());
  // Places are offset by the asks already held, so they stay valid after append. With 5 asks held
  // and wire counts 2 and 3, the places are (5,2) and (8,3), ending at 10.
  std::size_t end = asks_.size();
  for (const core::question::Question& q : plan.questions()) {
    const std::size_t n = core::adapters::vantoline::response::wire_count(q);
    places.emplace_back(end, n);
    end += n;
  }
  // The ends must agree, 10 = 5 + 5 in the example, or the places would not tile the plan's wire
  // asks.
  if (end != asks_.size() + wire->size()) {
    return std::unexpected(error::Defect{"a plan's wire questions do not match its questions"});
  }
  return Wire{std::move(*wire), std::move(places)};
}

void Asks::append(Wire wire, std::vector<core::question::Question> questions) {
  // append runs only after wire has succeeded, so a failed add leaves the Asks unchanged.
  asks_.insert(asks_.end(), std::make_move_iterator(wire.asks.begin()),
               std::make_move_iterator(wire.asks.end()));
  questions_.insert(questions_.end(), std::make_move_iterator(questions.begin()),
                    std::make_move_iterator(questions.end()));
  places_.insert(places_.end(), wire.places.begin(), wire.places.end());
}

std::expected<void, error::Error> Asks::add(const core::backend::Backend& backend,
                                            const core::plan::Plan& plan) {
  auto made = wire(backend, plan);
  if (!made) return std::unexpected(std::move(made.error()));
  append(std::move(*made), plan.questions());
  return {};
}

std::expected<void, error::Error> Asks::add(const core::backend::Backend& backend,
                                            core::plan::Plan&& plan) {
  auto made = wire(backend, plan);
  if (!made) return std::unexpected(std::move(made.error()));
  append(std::move(*made), std::move(plan).take_questions());
  return {};
}

std::expected<std::vector<Request>, error::Error> Asks::requests(
    const core::backend::Backend& backend,
    const std::optional<core::backend_profile::BackendProfile>& profile, Bound bound) const {
  return pack(backend, profile, bound, true);
}

std::expected<std::size_t, error::Error> Asks::count(
    const core::backend::Backend& backend,
    const std::optional<core::backend_profile::BackendProfile>& profile, Bound bound) const {
  // Packing without bodies gives the same count or refusal as requests, so this can check before
  // anything is sent.
  auto packed = pack(backend, profile, bound, false);
  if (!packed) return std::unexpected(std::move(packed.error()));
  return packed->size();
}

std::expected<std::vector<Request>, error::Error> Asks::pack(
    const core::backend::Backend& backend,
    const std::optional<core::backend_profile::BackendProfile>& profile, Bound bound,
    bool bodies) const {
  auto model = core::pack::model_json(backend.model.text());
  if (!model) return std::unexpected(error::Defect{"a model could not be written as JSON"});
  core::pack::packer::Limits limits;
  limits.question_bound = bound.question_cap;
  limits.profile = profile;
  limits.request_bytes = bound.apply_request_bytes ? backend.max_request_bytes
                                                   : std::numeric_limits<std::uint64_t>::max();
  // The batch limit is the total number of asks held, at least 1.
  limits.batch = std::max<std::uint64_t>(asks_.size(), 1);
  limits.write_bodies = bodies;
  core::pack::packer::Packer<std::size_t> packer(limits, std::move(*model));
  std::vector<Request> out;
  for (std::size_t p = 0; p < places_.size(); ++p) {
    const auto [first, count] = places_[p];
    // The test is written so that first + count is never computed when it could overflow.
    if (first > asks_.size() || count > asks_.size() - first) {
      return std::unexpected(error::Defect{kPlaceAsksNothing});
    }
    std::vector<core::pack::packer::Entry<std::size_t>> group;
    for (std::size_t i = first; i < first + count; ++i) {
      const core::pack::Ask& a = asks_[i];
      std::uint64_t options = 0;
      // Only Choose questions report an option count, their label count. Other verbs report 0.
      if (a.question->verb() == core::question::Verb::Choose) options = a.question->labels()->size();
      // Each entry is tagged with its place index p, so the asks of a packed request trace back to
      // their places.
      group.push_back({p, a.state, a.text, options});
    }
    // add may append finished requests to `out`. A packer refusal is turned into an error by
    // error::packed.
    if (auto added = packer.add(std::move(group), out); !added) {
      return std::unexpected(error::packed(added.error()));
    }
  }
  // close yields the request still open after the last place, if there is one.
  if (auto last = packer.close()) out.push_back(std::move(*last));
  return out;
}

std::expected<std::vector<core::pack::Ask>, error::Error> Each::asks(std::size_t place) {
  const auto range = asks_.place(place);
  // This repeats pack's overflow-safe range check against the asks.
  if (!range || range->first > asks_.asks().size() ||
      range->second > asks_.asks().size() - range->first) {
    return std::unexpected(error::Defect{kPlaceAsksNothing});
  }
  const auto begin = asks_.asks().begin() + static_cast<std::ptrdiff_t>(range->first);
  return std::vector<core::pack::Ask>(begin, begin + static_cast<std::ptrdiff_t>(range->second));
}

// GCC 12 takes the move of the decoding fault's variant into the error for
// reads of payloads of kinds it does not hold.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::expected<Each::Row, error::Error> Each::row(std::size_t place,
                                                 std::vector<pipeline::Answered> answers) {
  if (place >= asks_.places() || answers.empty()) {
    return std::unexpected(error::Defect{"a place has no answer"});
  }
  const core::question::Question* question = &asks_.questions()[place];
  // The answers are read against this one question only. A read failure becomes RefusedReply.
  auto outcomes = pipeline::receipt::read(std::span(question, 1), answers);
  if (!outcomes) return std::unexpected(error::RefusedReply{std::move(outcomes.error())});
  return pipeline::receipt::receipt(answers, std::move(*outcomes));
}
#pragma GCC diagnostic pop

std::expected<void, error::Error> check_model(std::optional<std::string>& slot,
                                              std::string_view reply_model,
                                              std::string_view engine_model) {
  // The first reply sets the model for the call.
  if (!slot) {
    slot = std::string(reply_model);
    return {};
  }
  if (*slot == reply_model) return {};
  using core::adapters::vantoline::diagnostic_model;
  // Both names appear only when the adapter accepts each as a version of engine_model. Otherwise
  // the error names neither.
  if (diagnostic_model(*slot, engine_model) && diagnostic_model(reply_model, engine_model)) {
    std::string a = *slot, b(reply_model);
    // Sorting makes the error independent of arrival order. A slot of "b" and a reply of "a" both
    // yield ("a","b").
    if (b < a) std::swap(a, b);
    return std::unexpected(error::MixedModelVersions{std::pair(std::move(a), std::move(b))});
  }
  return std::unexpected(error::MixedModelVersions{std::nullopt});
}

}  // namespace velquorin::engine::facade::each
