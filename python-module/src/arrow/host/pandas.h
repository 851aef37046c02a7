// Answer columns handed to pandas as plain Python lists with the name of the
// pandas dtype that suits them; the Python package makes the pandas values
// (the module never imports pandas). Everything here needs the interpreter
// lock.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>

#include "arrow/write.h"
#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::arrow {

// The tuple (list, dtype name) of `cells`, one item per row: booleans
// ("boolean"), floats ("Float64"), ints ("Int64"), strs ("string"), lists of
// str ("object") and failure dicts ("object"), None for a null row. The
// first Python error met ends it.
[[nodiscard]] Result<PyRef> pandas(write::Cells cells);

// One row of a failure column as a dict {question: {"failed": {"kind": ...,
// "cause": ...}}} over the questions that failed, in question order; None
// when none did. `questions` and `markers` are walked side by side, up to
// the shorter.
[[nodiscard]] Result<PyRef> failure_dict(
    std::span<const std::string> questions,
    std::span<const std::optional<write::FailureMarker>> markers);

}  // namespace velquorin::py::arrow
