// Facts and question events as immutable Python values: a JSON object
// becomes a types.MappingProxyType over a dict whose keys come in ascending
// byte order, an array a tuple, an integer an int, a float a float (also
// when whole), a string a str, null None. These are the only ways the
// binding turns facts and events into Python values. They need the
// interpreter lock and run at diagnostic depth 0.
#pragma once

#include "core/json.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/results/call.h"
#include "result/events.h"

namespace velquorin::py::result {

// The immutable Python form of `value`, or the error of the step that failed.
[[nodiscard]] Result<PyRef> frozen(const core::json::Json& value);

// The call facts as a frozen mapping; facts that cannot be written are
// DefectError "the facts could not be written".
[[nodiscard]] Result<PyRef> python_facts(const public_::results::call::Facts& facts);

// A tuple of the frozen events, in order; the first failure instead. Each
// event is the mapping `frozen` would make of the event's JSON object (its
// members in byte order of their names), made straight from the compact
// form; within one call each distinct text, label list, usage and failure
// is one Python object that every event showing it shares.
[[nodiscard]] Result<PyRef> python_details(const Events& events);

}  // namespace velquorin::py::result
