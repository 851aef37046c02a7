// The `backends` member of the configuration file: the user's own backend
// entries and the request rates given to built-in backends.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/error.h"
#include "core/backend/named.h"
#include "core/json.h"

namespace velquorin::config::backends {

// Turns the `backends` object into entries in ascending byte order of their
// names (a name given twice counts once, with its last value) and checks
// that `backend`, when given, names one of them or a built-in backend. An
// absent or null member is passed as nothing. The first fault found, in name
// order, is the error; addresses are only checked here and kept as written.
// Pure; thread-safe.
[[nodiscard]] std::expected<std::vector<core::backend::named::Named>, ConfigError> read(
    const std::optional<std::string>& backend, const core::json::Object* backends);

}  // namespace velquorin::config::backends
