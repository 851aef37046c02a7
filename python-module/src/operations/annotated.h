// One question-set member's answer within an annotated record as a Python
// value; the answer may have failed. Needs the interpreter lock.
#pragma once

#include "lib/error.h"
#include "lib/pyref.h"
#include "public/annotated.h"

namespace velquorin::py::engine {

// As `judgment` (operations/judgment.h) for the four answer forms: a decision
// True, False or None; a choice its label str or None; a score a float;
// tags a new list of label strs; a failed answer is a new dict
// {"failed": {"kind": "backend", "cause": <cause name>}}, the cause name
// being "missing_answer", "wrong_kind", "missing_probability",
// "invalid_probability", "invalid_distribution" or
// "unexpected_probability".
[[nodiscard]] Result<PyRef> annotated(const public_::annotated::NamedAnnotation& answer);

}  // namespace velquorin::py::engine
