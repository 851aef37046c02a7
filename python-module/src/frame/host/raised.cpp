// Raising a frame failure: the exception of its kind with its message, and
// the attributes `facts` and, for a failure with its gathered events,
// `details`. An attribute that cannot be made or set is left out; the
// exception is raised all the same.
#include <string>

#include "engine/workers.h"
#include "frame/stop.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "lib/frozen.h"
#include "lib/raised.h"

namespace velquorin::py::worker {

static_assert(WorkerError<frame::stop::Stop>);

namespace {

using frame::stop::Stop;
using public_::results::call::Facts;

// Sets `name` on `exception` to `value` when `value` was made; a failure is
// dropped.
void attach(const PyError& exception, const char* name, const Result<PyRef>& value) {
  if (!value) return;
  ::velquorin::engine::workers::with_host_diagnostics([&] {
    if (PyObject_SetAttrString(exception.get(), name, value->get()) != 0) {
      (void)PyError::fetch();  // dropped: the exception goes without it
    }
  });
}

// Whether `exception` is one of the module's own (not the error met while
// making one, which stands as it is).
bool made(const PyError& exception) {
  return PyErr_GivenExceptionMatches(exception.get(), base_class()) != 0;
}

[[nodiscard]] PyError with_facts(PyError exception, const std::optional<Facts>& facts) {
  if (facts && made(exception)) attach(exception, "facts", result::python_facts(*facts));
  return exception;
}

}  // namespace

PyError ErrorTraits<Stop>::raised(Stop stop) {
  struct Visit {
    [[nodiscard]] PyError operator()(Stop::Public& p) const { return py::raised(p.error); }
    [[nodiscard]] PyError operator()(Stop::Accounted& a) const {
      PyError exception = with_facts(py::raised(a.failure.error), a.failure.facts);
      if (made(exception)) attach(exception, "details", result::python_details(a.failure.details));
      return exception;
    }
    [[nodiscard]] PyError operator()(Stop::Refused& r) const {
      return with_facts(raise(Kind::Usage, r.text, false), r.facts);
    }
    [[nodiscard]] PyError operator()(Stop::EventsLost& l) const {
      return with_facts(
          raise(Kind::Defect, "defect: " + std::string(frame::stop::kEventsLost), false), l.facts);
    }
  };
  return std::visit(Visit{}, stop.alternative);
}

}  // namespace velquorin::py::worker
