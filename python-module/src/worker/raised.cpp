// Raising the public error as a call error.
#include "lib/error.h"
#include "lib/raised.h"
#include "worker/error.h"

namespace velquorin::py::worker {

static_assert(WorkerError<public_::error::Error>);

PyError ErrorTraits<public_::error::Error>::raised(public_::error::Error error) {
  return py::raised(error);
}

}  // namespace velquorin::py::worker
