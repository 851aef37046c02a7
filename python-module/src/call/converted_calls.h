// The Python results of the _Engine calls other than `ask`: one instance
// of `converted` per call, each building the value from the call's core
// value through converted_with (call/converted.h), which makes the Call
// or, when building fails, the exception with the call's facts and events.
// Needs the interpreter lock.
#pragma once

#include <string>
#include <vector>

#include "asked/results.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "operations/operations.h"
#include "result/completed.h"

namespace velquorin::py::result {

// many: a list of the kept record strs (filter), or True / False / None per
// record (decide_many); label_many: a list of judgment values.
[[nodiscard]] Result<PyRef> converted(Completed<engine::operations::Many> completed);

// order: a list of (index, text, probability) tuples, in the list's order.
[[nodiscard]] Result<PyRef> converted(Completed<engine::operations::Ordered> completed);

// annotate: per record, json.loads of its document (a plain, mutable dict);
// `json` is imported once per call.
[[nodiscard]] Result<PyRef> converted(Completed<std::vector<std::string>> completed);

// relate: a list of Edge objects, in order.
[[nodiscard]] Result<PyRef> converted(Completed<std::vector<asked::Edge>> completed);

// recognize: one Recognized object.
[[nodiscard]] Result<PyRef> converted(Completed<asked::Recognized> completed);

}  // namespace velquorin::py::result
