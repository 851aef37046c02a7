// The Python value of one judged answer, shared by every call that gives
// judgments (`ask`, `label_many`, the column path): True, False or None for
// a decision; the label str or None for a choice; a float for a score; a
// new list of the label strs for tags. Needs the interpreter lock.
#pragma once

#include "lib/error.h"
#include "lib/pyref.h"
#include "public/results.h"

namespace velquorin::py::engine {

[[nodiscard]] Result<PyRef> judgment(const public_::results::Judgment& judged);

}  // namespace velquorin::py::engine
