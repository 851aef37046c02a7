// `Tally`: a caller-held sum of the facts of several calls, a thin holder of
// one shared public tally. The calls that name it record into the same
// tally from their own threads; reading `facts` takes the tally's mutex.
//
// In a child of fork() the first use takes the sums over into a tally of
// the child's own (Tally::inherited): a thread of the parent may have held
// the tally's mutex at the fork, and no thread of the child would ever let
// it go.
#pragma once

#include <Python.h>

#include <optional>

#include "engine/process.h"
#include "lib/boxed.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/results/tally.h"

namespace velquorin::py::tally {

// What a `Tally` object holds: the shared public tally and the process it
// belongs to.
struct HeldTally {
  public_::results::tally::Tally tally;
  ::velquorin::engine::process::Id owner;
};

// The instance layout (`_velquorin::tally::PyTally`).
using PyTally = lib::Boxed<HeldTally>;

// The class (made once per process), as the execution step adds it.
[[nodiscard]] Result<PyRef> tally_class();

// The shared public tally of a `Tally` object for this process; none when
// `object` is not one. Needs the interpreter lock.
std::optional<public_::results::tally::Tally> tally_of(PyObject* object);

}  // namespace velquorin::py::tally
