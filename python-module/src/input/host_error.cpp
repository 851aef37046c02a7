// Replacing an interpreter error; input/host_error.h gives the
// contract.
#include "input/host_error.h"

#include "engine/workers.h"
#include "input/input.h"

namespace velquorin::py::input {

std::unexpected<PyError> host_error(PyError discarded, std::string_view message) {
  // Dropping an exception may run Python code (a finaliser of its
  // traceback's frames).
  ::velquorin::engine::workers::with_host_diagnostics([&] { PyError dropped = std::move(discarded); });
  return input::refuse(message);
}

}  // namespace velquorin::py::input
