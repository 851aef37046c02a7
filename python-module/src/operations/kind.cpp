// The verb check.
#include "operations/kind.h"

#include <string>

#include "lib/exceptions.h"

namespace velquorin::py::engine::operations {

// Compares the question's kind name with `kind` byte for byte; for example, ("rank", "rank") with
// a decide question gives "rank does not take a decide question".
Result<void> of_kind(const asked::Question& question, std::string_view operation,
                     std::string_view kind) {
  const std::string_view name = asked::kind_name(question);
  if (name == kind) return {};
  std::string message(operation);
  message.append(" does not take a ").append(name).append(" question");
  return std::unexpected(raise(Kind::Usage, message, false));
}

}  // namespace velquorin::py::engine::operations
