// The Python form of a plan: what a many-record call would send.
#pragma once

#include <Python.h>

#include "lib/error.h"
#include "lib/pyref.h"
#include "public/plan.h"

namespace velquorin::py::engine::plan {

// A new dict with the keys, in this order, "records", "requests",
// "estimated_bytes", "estimated_input_tokens" (a (low, high) tuple),
// "upper_bound" and "first_body" (bytes or None). Needs the interpreter
// lock.
[[nodiscard]] Result<PyRef> named(const public_::plan::PlanReport& report);

}  // namespace velquorin::py::engine::plan
