// Answer columns as pandas pairs.
#include "arrow/host/pandas.h"

#include <string_view>
#include <utility>
#include <vector>

namespace velquorin::py::arrow {

using write::BoolCell;
using write::Cells;

namespace {

// Gives a new reference to None, so null cells and a failure row with no marker hold None like any
// other item.
[[nodiscard]] Result<PyRef> none() { return PyRef::borrow(Py_None); }

// A list of one item per row, each made by `item` (a row gives
// Result<PyRef>).
template <class Rows, class Item>
[[nodiscard]] Result<PyRef> listed(const Rows& rows, Item item) {
  // The list gets its full length up front and is filled slot by slot. If an item fails, the error
  // is returned and the partly filled list is dropped with it.
  Result<PyRef> list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Result<PyRef> made = item(rows[i]);
    if (!made) return made;
    // PyList_SetItem steals the reference, also when it fails.
    if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), std::move(*made).release()) != 0) {
      return fetched();
    }
  }
  return list;
}

[[nodiscard]] Result<PyRef> texts(const std::vector<std::string>& labels) {
  return listed(labels, [](const std::string& label) { return text(label); });
}

// {"kind": kind, "cause": cause}, in that order.
[[nodiscard]] Result<PyRef> marker_dict(const write::FailureMarker& marker) {
  // Builds the inner dict with "kind" and then "cause", so they come out in that order.
  Result<PyRef> inner = checked(PyDict_New());
  if (!inner) return inner;
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"kind", &marker.kind},
                                   {"cause", &marker.cause}}) {
    Result<PyRef> item = text(*value);
    if (!item) return item;
    if (PyDict_SetItemString(inner->get(), key, item->get()) != 0) return fetched();
  }
  // The inner dict is wrapped under the one key "failed", so each entry reads {"failed": {"kind":
  // ..., "cause": ...}}.
  Result<PyRef> outer = checked(PyDict_New());
  if (!outer) return outer;
  if (PyDict_SetItemString(outer->get(), "failed", inner->get()) != 0) return fetched();
  return outer;
}

// An error in `list` passes straight through. PyTuple_Pack takes references of its own, and the
// PyRefs drop theirs afterwards.
[[nodiscard]] Result<PyRef> paired(Result<PyRef> list, std::string_view dtype) {
  if (!list) return list;
  Result<PyRef> name = text(dtype);
  if (!name) return name;
  return checked(PyTuple_Pack(2, list->get(), name->get()));
}

}  // namespace

// Walks only as far as the shorter span and skips questions with no marker; a repeated question
// keeps its last marker. With questions {"q1","q2"} and markers {none, m}, the result is {"q2":
// marker_dict(m)}. With no marker at all it gives None, not an empty dict.
Result<PyRef> failure_dict(std::span<const std::string> questions,
                           std::span<const std::optional<write::FailureMarker>> markers) {
  Result<PyRef> dict = checked(PyDict_New());
  if (!dict) return dict;
  bool any = false;
  for (std::size_t i = 0; i < questions.size() && i < markers.size(); ++i) {
    if (!markers[i]) continue;
    Result<PyRef> entry = marker_dict(*markers[i]);
    if (!entry) return entry;
    Result<PyRef> key = text(questions[i]);
    if (!key) return key;
    if (PyDict_SetItem(dict->get(), key->get(), entry->get()) != 0) return fetched();
    any = true;
  }
  if (!any) return none();
  return dict;
}

// Each kind of Cells becomes a (list, dtype name) tuple. The dtype text is fixed per kind:
// "boolean", "Float64", "Int64", "string" or "object".
Result<PyRef> pandas(Cells cells) {
  struct Visit {
    [[nodiscard]] Result<PyRef> operator()(const Cells::Bool& c) const {
      return paired(listed(c.rows,
                           [](BoolCell cell) -> Result<PyRef> {
                             if (cell == BoolCell::Null) return none();
                             // Null is checked first. Any other cell is True when the low bit of
                             // its underlying value is set, and False otherwise.
                             return PyRef::borrow((static_cast<std::uint8_t>(cell) & 1) != 0 ? Py_True
                                                                                             : Py_False);
                           }),
                    "boolean");
    }
    [[nodiscard]] Result<PyRef> operator()(const Cells::Float64& c) const {
      return paired(listed(c.rows,
                           [](const std::optional<double>& cell) -> Result<PyRef> {
                             if (!cell) return none();
                             return checked(PyFloat_FromDouble(*cell));
                           }),
                    "Float64");
    }
    // Int64 rows have no null case, so every row becomes an int.
    [[nodiscard]] Result<PyRef> operator()(const Cells::Int64& c) const {
      return paired(listed(c.rows,
                           [](std::int64_t cell) -> Result<PyRef> {
                             return checked(PyLong_FromLongLong(cell));
                           }),
                    "Int64");
    }
    [[nodiscard]] Result<PyRef> operator()(const Cells::Utf8& c) const {
      return paired(listed(c.rows,
                           [](const std::optional<std::string>& cell) -> Result<PyRef> {
                             if (!cell) return none();
                             return text(*cell);
                           }),
                    "string");
    }
    // Each non-null row becomes a nested list of str, so the column's dtype is "object".
    [[nodiscard]] Result<PyRef> operator()(const Cells::List& c) const {
      return paired(listed(c.rows,
                           [](const std::optional<std::vector<std::string>>& cell) -> Result<PyRef> {
                             if (!cell) return none();
                             return texts(*cell);
                           }),
                    "object");
    }
    // Captures `c` by reference so every row is matched against the same question labels. Each row
    // gives a dict or None.
    [[nodiscard]] Result<PyRef> operator()(const Cells::Failures& c) const {
      return paired(listed(c.rows,
                           [&](const std::vector<std::optional<write::FailureMarker>>& row) {
                             return failure_dict(c.questions, row);
                           }),
                    "object");
    }
  };
  // std::visit picks the operator matching the alternative held in `cells.cells`.
  return std::visit(Visit{}, cells.cells);
}

}  // namespace velquorin::py::arrow
