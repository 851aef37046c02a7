// Dropping a held Python reference at diagnostic depth 0.
#include "diagnostics/host_owned.h"

#include "core/dcheck.h"
#include "engine/workers.h"

namespace velquorin::py::diagnostics {

HostOwned& HostOwned::operator=(HostOwned&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = std::move(other.object_);
  }
  return *this;
}

void HostOwned::reset() noexcept {
  if (!object_) return;
  // An engine thread was never attached to the interpreter.
  VQ_DCHECK(PyGILState_GetThisThreadState() != nullptr);
  ::velquorin::engine::workers::DiagnosticDepth depth(0);
  object_.reset();
}

}  // namespace velquorin::py::diagnostics
