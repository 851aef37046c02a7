// The probe's entries for the record calls' conversions.
#pragma once

#include <Python.h>

#include "public/results/call.h"

namespace velquorin::py::probe {

// The facts of one completed call as the probe's `call` and
// converted_documents make them: 2 records, 1 request sent, 7 and 3 tokens
// of model-a, the given seconds and cost (none when null).
public_::results::call::Facts facts_of(double seconds, const char* cost);

// converted_documents([document texts], seconds, cost or None, [event
// descriptions]): what `annotate` makes of a completed call with those
// documents, the facts the probe's `call` makes, and those events
// (probe/events.cpp).
PyObject* converted_documents(PyObject*, PyObject* args);

// annotated(kind, class_byte, score, label or None, [labels]): the Python
// value of one annotated answer of that kind (0 decision, 1 choice, 2
// score, 3 tags, 4 failed with class_byte as its cause).
PyObject* annotated(PyObject*, PyObject* args);

}  // namespace velquorin::py::probe
