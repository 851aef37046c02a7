// Questions planned in advance (a find, the steps of recognition, relation
// questions), asked one place at a time through the run scheduler: a place
// is one planned question and its consecutive wire asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/find.h"
#include "core/pack.h"
#include "core/pack/packer.h"
#include "core/plan.h"
#include "core/question.h"
#include "engine/error.h"
#include "engine/pipeline.h"
#include "engine/pipeline/receipt.h"

namespace velquorin::engine::facade::each {

// The per-request limits of a request check.
struct Bound {
  std::optional<std::uint64_t> question_cap;
  bool apply_request_bytes = true;

  // The bound of relation runs: the profile's max_questions, at most 400.
  static Bound pairs(const std::optional<core::backend_profile::BackendProfile>& profile);
};

// One packed request of an Asks: its asks tagged with their place index.
using Request = core::pack::packer::Packed<std::size_t>;

class Asks {
 public:
  // Adds the plan's wire asks, its questions and one place per question.
  [[nodiscard]] std::expected<void, error::Error> add(const core::backend::Backend& backend,
                                                      const core::plan::Plan& plan);
  // As above, taking the questions over instead of copying them.
  [[nodiscard]] std::expected<void, error::Error> add(const core::backend::Backend& backend,
                                                      core::plan::Plan&& plan);
  // Packs every place within the profile's limits and the bound.
  [[nodiscard]] std::expected<std::vector<Request>, error::Error> requests(
      const core::backend::Backend& backend,
      const std::optional<core::backend_profile::BackendProfile>& profile, Bound bound) const;
  // The number of requests `requests` gives, or its refusal, found the same
  // way without writing any body: the check made before anything is sent.
  [[nodiscard]] std::expected<std::size_t, error::Error> count(
      const core::backend::Backend& backend,
      const std::optional<core::backend_profile::BackendProfile>& profile, Bound bound) const;
  // The number of planned asks, or 1 when there are none.
  std::size_t inputs() const noexcept { return asks_.empty() ? 1 : asks_.size(); }

  std::size_t places() const noexcept { return places_.size(); }
  const std::vector<core::question::Question>& questions() const noexcept { return questions_; }
  const std::vector<core::pack::Ask>& asks() const noexcept { return asks_; }
  // The asks of place `index`, or nothing when it is no place.
  std::optional<std::pair<std::size_t, std::size_t>> place(std::size_t index) const noexcept {
    if (index >= places_.size()) return std::nullopt;
    return places_[index];
  }

 private:
  // The plan's wire asks and places, checked against each other; added only
  // with its questions.
  struct Wire {
    std::vector<core::pack::Ask> asks;
    std::vector<std::pair<std::size_t, std::size_t>> places;
  };
  [[nodiscard]] std::expected<Wire, error::Error> wire(const core::backend::Backend& backend,
                                                       const core::plan::Plan& plan) const;
  void append(Wire wire, std::vector<core::question::Question> questions);
  [[nodiscard]] std::expected<std::vector<Request>, error::Error> pack(
      const core::backend::Backend& backend,
      const std::optional<core::backend_profile::BackendProfile>& profile, Bound bound,
      bool bodies) const;

  std::vector<core::pack::Ask> asks_;
  std::vector<core::question::Question> questions_;
  // (first ask, ask count) per place; they tile asks_.
  std::vector<std::pair<std::size_t, std::size_t>> places_;
};

// The asker of planned places: input = place index, row = its receipt.
class Each {
 public:
  using Input = std::size_t;
  using Row = pipeline::receipt::Receipt;
  using Miss = error::Error;

  explicit Each(const Asks& asks) : asks_(asks) {}

  [[nodiscard]] std::expected<std::vector<core::pack::Ask>, error::Error> asks(std::size_t place);
  [[nodiscard]] std::expected<Row, error::Error> row(std::size_t place,
                                                     std::vector<pipeline::Answered> answers);
  std::size_t record(std::size_t place) const noexcept { return place + 1; }

 private:
  const Asks& asks_;
};

// Keeps one call to one model version: the first reply's model goes into
// `slot`; a later one that differs is MixedModelVersions, naming both (in
// byte order) only when both are names the adapter accepts as versions of
// `engine_model`.
[[nodiscard]] std::expected<void, error::Error> check_model(std::optional<std::string>& slot,
                                                            std::string_view reply_model,
                                                            std::string_view engine_model);

}  // namespace velquorin::engine::facade::each
