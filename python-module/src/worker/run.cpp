// The Python side of the call runner that is the same for every call:
// the exceptions it makes, the signal check, the receipt it attaches, and
// the question events it adds.
#include "worker/run.h"

#include <string>

#include "engine/workers.h"
#include "lib/exceptions.h"
#include "lib/frozen.h"
#include "worker/completion.h"

namespace velquorin::py::worker {

using ::velquorin::engine::workers::with_host_diagnostics;

void attach_receipt(PyError& exception, const std::shared_ptr<ReceiptState>& receipt) {
  if (!receipt) return;
  Result<PyRef> made = completion_receipt(receipt);
  if (!made) return;
  if (PyObject_SetAttrString(exception.get(), "completion", made->get()) < 0) {
    with_host_diagnostics([] { PyErr_Clear(); });
  }
}

namespace detail {

PyError defect(std::string_view fault) {
  return raise(Kind::Defect, std::string("defect: ").append(fault), false);
}

PyError cancelled() { return raise(Kind::Cancelled, "the call was cancelled", false); }

PyError abandoned(const public_::options::CancelToken& internal,
                  const std::shared_ptr<ReceiptState>& receipt) {
  internal.cancel();
  PyError error = cancelled();
  attach_receipt(error, receipt);
  return error;
}

std::optional<PyError> signalled(const public_::options::CancelToken& internal,
                                 const std::shared_ptr<ReceiptState>& receipt) {
  if (with_host_diagnostics([] { return PyErr_CheckSignals(); }) == 0) return std::nullopt;
  internal.cancel();
  PyError error = PyError::fetch();
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_KeyboardInterrupt)) {
    // The interrupt is released at depth 0: its finalisation is host code.
    with_host_diagnostics([&] { PyRef(std::move(error).take()); });
    error = raise(Kind::Cancelled,
                  "the call was interrupted; no new request starts, and sent requests end on "
                  "their own",
                  false);
  }
  attach_receipt(error, receipt);
  return error;
}

void enrich(PyError& exception, const result::Observations& observations) {
  // Reading an attribute may run the exception's own code: depth 0.
  const bool wanted = with_host_diagnostics([&] {
    PyRef facts = PyRef::steal(PyObject_GetAttrString(exception.get(), "facts"));
    if (!facts) {
      PyErr_Clear();
      return false;
    }
    PyRef details = PyRef::steal(PyObject_GetAttrString(exception.get(), "details"));
    if (details) return false;
    PyErr_Clear();
    return true;
  });
  if (!wanted) return;
  auto events = observations.snapshot();
  if (!events) return;
  Result<PyRef> details = result::python_details(*events);
  if (!details) return;
  if (PyObject_SetAttrString(exception.get(), "details", details->get()) < 0) {
    with_host_diagnostics([] { PyErr_Clear(); });
  }
}

Result<void> with_events(public_::results::call::Facts& facts, result::Events& details,
                         const result::Observations& observations) {
  // The same list the receipt shows, shared.
  auto events = observations.snapshot();
  if (!events) {
    PyError lost = defect(events.error().message());
    Result<PyRef> python = result::python_facts(facts);
    if (!python) return std::unexpected(std::move(python.error()));
    if (PyObject_SetAttrString(lost.get(), "facts", python->get()) < 0) return fetched();
    return std::unexpected(std::move(lost));
  }
  if (details.empty()) details = std::move(*events);
  return {};
}

}  // namespace detail

}  // namespace velquorin::py::worker
