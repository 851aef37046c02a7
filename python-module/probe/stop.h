// The probe's entry that raises frame failures.
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// stop_raised(form, kind, message, records, events): the exception of a
// frame failure, returned (not raised), made through the call runner's
// traits. `form` is "public", "accounted", "refused" or "lost"; `kind` (0
// to 5) and `message` make the public error of the first two (a refusal
// takes `message` as its text); `records` is None for no facts, else the
// facts' record count; `events` is a list of event descriptions
// (probe/events.cpp), the accounted failure's details.
PyObject* stop_raised(PyObject* self, PyObject* args);

}  // namespace velquorin::py::probe
