// The process-id query of the per-process cells.
#include "engine/process.h"

#include <unistd.h>

namespace velquorin::engine::process {

std::uint32_t current_pid() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velquorin::engine::process
