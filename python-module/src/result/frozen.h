// Facts and question events as immutable Python values: a JSON object
// becomes a types.MappingProxyType over a dict whose keys come in ascending
// byte order, an array a tuple, an integer an int, a float a float (also
// when whole), a string a str, null None. These are the only ways the
// binding turns facts and events into Python values. They need the
// interpreter lock and run at diagnostic depth 0.
#pragma once

#include <span>

#include "core/json.h"
#include "lib/error.h"
#include "public/results/call.h"
#include "pyref.h"

namespace velquorin::py::result {

// The immutable Python form of `value`, or the error of the step that failed.
[[nodiscard]] Result<PyRef> frozen(const core::json::Json& value);

// The call facts as a frozen mapping; facts that cannot be written are
// DefectError "the facts could not be written".
[[nodiscard]] Result<PyRef> python_facts(const public_::results::call::Facts& facts);

// A tuple of the frozen events, in order; the first failure instead.
[[nodiscard]] Result<PyRef> python_details(std::span<const core::json::Json> events);

}  // namespace velquorin::py::result
