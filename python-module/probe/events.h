// The probe's question events (probe/events.cpp): made from Python
// descriptions, so that tests can hand calls and failures the events they
// need, and compare the events the module freezes with the frozen JSON of
// the same events.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/error.h"
#include "result/events.h"

namespace velquorin::py::probe {

// The events of `specs`, a sequence of event descriptions (dicts, see
// events.cpp), in order; ValueError for one that cannot be kept.
[[nodiscard]] Result<result::Events> events_of(PyObject* specs);

// A list of one plain event with `index` and, when given, `member`.
[[nodiscard]] result::Events one_event(std::uint64_t index, std::optional<std::string> member = {});

// An execution step of the probe: adds events_frozen and frozen_many.
int add_event_entries(PyObject* module);

}  // namespace velquorin::py::probe
