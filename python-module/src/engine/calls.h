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

}  // namespace velquorin::py::engine
