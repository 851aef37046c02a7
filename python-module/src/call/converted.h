// `converted`: a completed call turned into its Python `Call`, on the
// Python thread after the call runner returned. Each operation has its own
// way to build the value (an overload of `converted`, or a direct use of
// converted_with); all share one failure path: an error of the interpreter
// while building (no `kind` attribute) becomes LocalError "the completed
// result could not be rebuilt" with that error as its cause, and whatever
// is raised carries the call's `facts` and `details`.
//
// Adding an operation: write `Result<PyRef> build(T&& value)` (or const T&)
// and call converted_with(std::move(completed), build), in the operation's
// own file.
#pragma once

#include <string_view>
#include <utility>

#include "call/call.h"
#include "engine/workers.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/results.h"
#include "public/results/call.h"
#include "result/completed.h"

namespace velquorin::py::result {

// The failure path of every conversion: `error` as raised (see above) with
// `facts` and `details` attached; a failure to make or set those is raised
// in its place. An exception that is no Exception (a KeyboardInterrupt
// raised inside an import) keeps its class: an interrupt must not turn into
// a local error.
[[nodiscard]] PyError unconverted(PyError error, const public_::results::call::Facts& facts,
                                  const Events& details);

// The Call of `completed`, whose value `build` turns into a Python object
// (run at diagnostic depth 0: it calls the interpreter).
template <class T, class Build>
[[nodiscard]] Result<PyRef> converted_with(Completed<T> completed, Build&& build) {
  Result<PyRef> value = ::velquorin::engine::workers::with_host_diagnostics(
      [&]() -> Result<PyRef> { return std::forward<Build>(build)(std::move(completed.value)); });
  if (!value) {
    return std::unexpected(unconverted(std::move(value.error()), completed.facts, completed.details));
  }
  return call(Completed<PyRef>{std::move(completed.facts), std::move(*value),
                               std::move(completed.details)});
}

// `ask` over one text: the result document text for "details", else the
// judgment's value.
[[nodiscard]] Result<PyRef> converted(Completed<public_::results::Details> completed,
                                      std::string_view verb);

}  // namespace velquorin::py::result
