// `CancelToken`: a cancel flag any thread may set. It holds one shared
// public cancel token; a call handed it takes the same flag (a copy of the
// handle, never of the flag), so cancelling after the call began reaches it.
// An interrupt never sets it.
#pragma once

#include <Python.h>

#include <optional>

#include "lib/boxed.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/options.h"

namespace velquorin::py::worker {

// The instance layout (`_velquorin::worker::Token`).
using Token = lib::Boxed<public_::options::CancelToken>;

// The class (made once per process), as the execution step adds it.
[[nodiscard]] Result<PyRef> token_class();

// The shared flag of a `CancelToken` object; none when `object` is not one.
std::optional<public_::options::CancelToken> token_of(PyObject* object);

}  // namespace velquorin::py::worker
