// The exception of a public error: every failure of a public operation
// reaches Python through here.
#pragma once

#include "lib/error.h"
#include "public/error.h"

namespace velquorin::py {

// `raise` of the error's kind, its display text and its retryable flag,
// with the attribute `facts` (their frozen mapping) when the error carries
// call facts. A failure to make or set `facts` is dropped: the exception
// comes without it. Sets no `details` and no `completion`.
[[nodiscard]] PyError raised(const public_::error::Error& error);

}  // namespace velquorin::py
