// Replacing an interpreter error by the module's own sentence.
#pragma once

#include <expected>
#include <string_view>

#include "lib/error.h"

namespace velquorin::py::input {

// Drops `discarded` (the interpreter's error of a failed conversion) at
// diagnostic depth 0 and gives the UsageError `message` (retryable false)
// in its place.
std::unexpected<PyError> host_error(PyError discarded, std::string_view message);

}  // namespace velquorin::py::input
