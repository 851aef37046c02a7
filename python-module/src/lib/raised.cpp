// Public errors as Python exceptions.
#include "lib/raised.h"

#include "engine/workers.h"
#include "lib/exceptions.h"
#include "lib/frozen.h"

namespace velquorin::py {

PyError raised(const public_::error::Error& error) {
  PyError exception = raise(error.kind(), error.message(), error.retryable());
  // A failure to make the exception stands as it is, without facts.
  if (error.facts() == nullptr ||
      !PyErr_GivenExceptionMatches(exception.get(), base_class())) {
    return exception;
  }
  Result<PyRef> facts = result::python_facts(*error.facts());
  if (!facts) return exception;
  ::velquorin::engine::workers::with_host_diagnostics([&] {
    if (PyObject_SetAttrString(exception.get(), "facts", facts->get()) != 0) {
      (void)PyError::fetch();  // dropped: the exception goes without facts
    }
  });
  return exception;
}

}  // namespace velquorin::py
