// The probe's entries that make `_Arrow` objects from test cells.
#pragma once

#include <Python.h>

namespace velquorin::py::probe {

// column_arrow(kind, values, name): a column `_Arrow` of the cells `values`
// of `kind` ("b", "g", "l", "u", "+l", "+s") under `name`.
PyObject* column_arrow(PyObject* self, PyObject* args);

// held_cells(kind, values): the cells column_arrow would make of `values`,
// held in a capsule, and column_of_cells(held, name): the column `_Arrow` of
// held cells (they stay held). Together they let a benchmark time building
// and exporting a column apart from reading the Python values.
PyObject* held_cells(PyObject* self, PyObject* args);
PyObject* column_of_cells(PyObject* self, PyObject* args);

// frame_arrow(obj, on, new_columns): imports the frame `obj` (its stream),
// reads its text column `on`, and gives the frame `_Arrow` of its columns
// followed by `new_columns`, a list of (name, kind, values).
PyObject* frame_arrow(PyObject* self, PyObject* args);

// pandas_pair(kind, values): the pandas pair (list, dtype name) of the cells
// `values` of `kind`, as column_arrow takes them.
PyObject* pandas_pair(PyObject* self, PyObject* args);

// live_keeps(): how many laid-out Arrow trees are alive in the process.
PyObject* live_keeps(PyObject* self, PyObject* args);

}  // namespace velquorin::py::probe
