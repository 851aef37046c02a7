// Frame failures raised for the tests.
#include "stop.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/guard.h"
#include "events.h"
#include "frame/stop.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "probe_args.h"
#include "public/error.h"

namespace velquorin::py::probe {

using frame::stop::Stop;

PyObject* stop_raised(PyObject*, PyObject* args) {
  // The format "sisOO" gives the form and message as text, the kind as an int, and records and
  // events as borrowed objects; a parse failure is the parser's TypeError naming stop_raised.
  return entry_with<const char*, int, const char*, PyObject*, PyObject*>(
      args, "sisOO:stop_raised",
      [](const char* form, int number, const char* message, PyObject* records,
         PyObject* events) -> Result<PyRef> {
        Result<Kind> kind = kind_of(number);
        // A kind outside 0 to 5 fails with the ValueError before any facts or events are read.
        if (!kind) return std::unexpected(std::move(kind.error()));
        std::optional<public_::results::call::Facts> facts;
        if (records != Py_None) {
          // PyLong_AsUnsignedLongLong returns the all-ones value on failure, so only
          // PyErr_Occurred tells a real maximum count from a negative or non-int argument.
          const unsigned long long n = PyLong_AsUnsignedLongLong(records);
          if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetched();
          facts.emplace();
          facts->records = n;
          // Facts built here always count one request sent, beside the given record count.
          facts->requests_sent = 1;
        }
        // The events are converted for every form, so a bad list fails even the forms that ignore
        // the details.
        Result<result::Events> details = events_of(events);
        if (!details) return std::unexpected(std::move(details.error()));
        const std::string_view f = form;
        // The error is built for every form, but only "public" and "accounted" use it.
        public_::error::Error error = public_::error::Error::of(*kind, message);
        std::optional<Stop> stop;
        if (f == "public") {
          if (facts) error = public_::error::Error::with_facts(std::move(error), *facts);
          stop = Stop{Stop::Public{std::move(error)}};
        } else if (f == "accounted") {
          if (!facts)
            return std::unexpected(PyError::of(PyExc_ValueError, "an accounted failure has facts"));
          stop = Stop{Stop::Accounted{
              frame::stop::AccountedFailure{*facts, std::move(error), std::move(*details)}}};
        } else if (f == "refused") {
          // A refusal keeps only the message text, with the facts when records was given.
          stop = facts ? Stop::after(message, *facts) : Stop::from(message);
        } else if (f == "lost") {
          if (!facts)
            return std::unexpected(PyError::of(PyExc_ValueError, "lost events have facts"));
          stop = Stop{Stop::EventsLost{*facts}};
        } else {
          // Any other form, like a kind out of range, is a ValueError and no Stop is made.
          return std::unexpected(
              PyError::of(PyExc_ValueError, "public, accounted, refused or lost"));
        }
        // The traits turn the Stop into its exception object, which is returned as the call's
        // value and not raised.
        return std::move(worker::ErrorTraits<Stop>::raised(std::move(*stop))).take();
      });
}

}  // namespace velquorin::py::probe
