// A find call's result: the engine's selection with every candidate unit and
// the probability the backend gave it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/find.h"
#include "engine/facade.h"
#include "public/error.h"

namespace velquorin::public_::results::found {

// One record a find chose among: its text and its place in the call's input.
struct Unit {
  std::string text;
  std::uint64_t index = 0;
  friend bool operator==(const Unit&, const Unit&) = default;
};

// A unit, or none for the option of none, with its probability.
struct Candidate {
  std::optional<Unit> unit;
  double probability = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A plain value.
struct Found {
  core::find::Outcome choice;
  // The units in their order, then the option of none when offered.
  std::vector<Candidate> candidates;

  // The found value of `answer` over `units`. The answer must hold one
  // probability per unit, and one more when none is offered; otherwise the
  // defect "a find answer did not cover its units" (the units are dropped).
  [[nodiscard]] static std::expected<Found, error::Error> make(
      std::vector<Unit> units, bool offers_none, velquorin::engine::facade::Found answer);

  friend bool operator==(const Found&, const Found&) = default;
};

}  // namespace velquorin::public_::results::found
