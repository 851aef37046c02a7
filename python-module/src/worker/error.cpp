// The public error as a call error, but for raising it (worker/raised.cpp):
// Python-free, so its tests run without an interpreter.
#include "worker/error.h"

namespace velquorin::py::worker {

using public_::error::Error;
using public_::results::call::Facts;

Error ErrorTraits<Error>::unaccounted(Error error, Facts /*facts*/) { return error; }

std::optional<Facts> ErrorTraits<Error>::facts(const Error& error) {
  if (const Facts* carried = error.facts()) return *carried;
  return std::nullopt;
}

Failure ErrorTraits<Error>::failure(const Error& error) {
  return Failure{error.message(), public_::error::name(error.kind()), error.retryable()};
}

}  // namespace velquorin::py::worker
