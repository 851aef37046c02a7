// The call methods of _Engine, one entry each (METH_VARARGS |
// METH_KEYWORDS), listed in engine.cpp's method table. Each parses and
// class-checks its arguments, then inside the entry guard copies the engine
// handle and its question, runs its checks, and hands the engine work to
// the call runner (worker/run.h).
#pragma once

#include <Python.h>

namespace velquorin::py::engine {

// ask(verb, question, evidence, deadline, token, batch=None, context=None,
// tally=None): one question over one text.
PyObject* engine_ask(PyObject* self, PyObject* args, PyObject* kwargs);

// many(verb, question, records, batch, context, deadline, token,
// tally=None): decide_many or filter over every record.
PyObject* engine_many(PyObject* self, PyObject* args, PyObject* kwargs);
// label_many(verb, question, records, batch, context, deadline, token,
// tally=None): each record's judgment of a choose, score, tag or decide
// question.
PyObject* engine_label_many(PyObject* self, PyObject* args, PyObject* kwargs);
// order(verb, question, records, batch, context, deadline, token): rank or
// find.
PyObject* engine_order(PyObject* self, PyObject* args, PyObject* kwargs);
// annotate(questions, records, batch, deadline, token): every member of a
// question set over every record.
PyObject* engine_annotate(PyObject* self, PyObject* args, PyObject* kwargs);
// recognize(ask, evidence, deadline, token): named entities of one text.
PyObject* engine_recognize(PyObject* self, PyObject* args, PyObject* kwargs);
// relate(ask, given, deadline, token): relations between given entities.
PyObject* engine_relate(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace velquorin::py::engine
