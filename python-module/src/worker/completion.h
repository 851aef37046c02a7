// `CompletionReceipt` and `Completion`: how Python learns how a call it
// stopped waiting for really ended. A CompletionReceipt holds one handle on
// the call's receipt state (keeping it alive on its own); `done` tells
// whether the terminal record is stored and `result(timeout=None)` waits
// for it and gives a `Completion`, a read-only view of the record. Neither
// class has a constructor or a docstring: only the module makes them.
#pragma once

#include <Python.h>

#include <memory>

#include "lib/error.h"
#include "lib/pyref.h"
#include "worker/receipt.h"

namespace velquorin::py::worker {

// The classes (made once per process), as the execution step adds them.
[[nodiscard]] Result<PyRef> receipt_class();
[[nodiscard]] Result<PyRef> completion_class();

// A new CompletionReceipt over `state`.
[[nodiscard]] Result<PyRef> completion_receipt(std::shared_ptr<ReceiptState> state);

}  // namespace velquorin::py::worker
