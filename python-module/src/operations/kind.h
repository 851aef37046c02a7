// The verb check of the call methods: a question answers a verb only when
// its kind name (asked::kind_name: a banded question counts as "decide")
// equals the expected kind byte for byte.
#pragma once

#include <string_view>

#include "asked/question.h"
#include "lib/error.h"

namespace velquorin::py::engine::operations {

// Nothing when `question`'s kind name is `kind`; otherwise UsageError
// "<operation> does not take a <kind name> question".
[[nodiscard]] Result<void> of_kind(const asked::Question& question, std::string_view operation,
                                   std::string_view kind);

}  // namespace velquorin::py::engine::operations
