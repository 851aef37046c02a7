// `Tally`: a caller-held sum of the facts of several calls, a thin holder of
// one shared public tally. The calls that name it record into the same
// tally from their own threads; reading `facts` takes the tally's mutex.
#pragma once

#include <Python.h>

#include <optional>

#include "lib/boxed.h"
#include "lib/error.h"
#include "public/results/tally.h"
#include "pyref.h"

namespace velquorin::py::tally {

// The instance layout (`_velquorin::tally::PyTally`).
using PyTally = lib::Boxed<public_::results::tally::Tally>;

// The class (made once per process), as the execution step adds it.
[[nodiscard]] Result<PyRef> tally_class();

// The shared public tally of a `Tally` object; none when `object` is not
// one.
std::optional<public_::results::tally::Tally> tally_of(PyObject* object);

}  // namespace velquorin::py::tally
