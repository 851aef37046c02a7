// A double shown as a probability in results.
#pragma once

#include <cmath>

#include "core/json.h"

namespace velquorin::core::probability {

// Written as a JSON number in the writer's float form, or null when it is
// not finite.
struct Probability {
  double value = 0.0;
  friend bool operator==(const Probability&, const Probability&) = default;
};

inline void write_json(json::Writer& w, Probability p) { w.floating_or_null(p.value); }

inline json::Json to_json(Probability p) {
  return std::isfinite(p.value) ? json::Json::floating(p.value) : json::Json(nullptr);
}

}  // namespace velquorin::core::probability
