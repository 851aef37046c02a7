// The probe's `_Arrow` makers: answer columns and frames built from test
// cells, so that consumers can take `_Arrow` objects before any call of the
// module makes them.
#include "arrow_export.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arrow/ffi.h"
#include "arrow/host/export.h"
#include "arrow/host/pandas.h"
#include "arrow/out.h"
#include "arrow/read.h"
#include "arrow/write.h"
#include "diagnostics/guard.h"
#include "probe_args.h"

namespace velquorin::py::probe {
namespace {

using arrow::write::BoolCell;
using arrow::write::Cells;
using arrow::write::FailureMarker;

// Calls `each` with every item of the sequence `values`.
template <class Each>
Result<void> for_each(PyObject* values, Each each) {
  // A negative size means `values` is not a sequence and a Python error is already pending, which
  // fetched() returns as the failure. The loop stops at the first item that cannot be fetched or
  // whose callback fails, and returns that error.
  const Py_ssize_t n = PySequence_Size(values);
  if (n < 0) return fetched();
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, so stealing it into a PyRef drops the item at
    // the end of each iteration; `each` only borrows it for the call.
    PyRef item = PyRef::steal(PySequence_GetItem(values, i));
    if (!item) return fetched();
    if (Result<void> done = each(item.get()); !done) return done;
  }
  return {};
}

// None becomes an empty optional, which stands for a null row. Any other item must pass
// args::text, or its error is returned.
Result<std::optional<std::string>> optional_text(PyObject* item) {
  if (item == Py_None) return std::optional<std::string>();
  Result<std::string> text = args::text(item);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional(std::move(*text));
}

// Cells of kind C, one row per item of `values`, each made by `cell` (an
// item gives Result<the row>).
template <class C, class Cell>
Result<Cells> collect(PyObject* values, Cell cell) {
  // C is one row kind of Cells, holding a `rows` vector. It is wrapped into Cells only after every
  // item succeeded, so a failing item yields no partial cells.
  C c;
  auto done = for_each(values, [&](PyObject* item) -> Result<void> {
    auto row = cell(item);
    if (!row) return std::unexpected(std::move(row.error()));
    c.rows.push_back(std::move(*row));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return Cells{std::move(c)};
}

// Unlike optional_text, there is no None check before args::text, so every item is read as text.
Result<std::vector<std::string>> texts(PyObject* values) {
  std::vector<std::string> out;
  auto done = for_each(values, [&](PyObject* item) -> Result<void> {
    Result<std::string> text = args::text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Cells of `kind` ("b", "g", "l", "u", "+l", "+s") from Python values: None
// for a null row; "b" takes True, False or a raw byte as an int; "+s" takes
// (question names, rows), each row a list of None or (kind, cause).
Result<Cells> cells_of(std::string_view kind, PyObject* values) {
  // None is checked first, then bool, then a plain int. Any other int is cast unchecked to
  // BoolCell, so a test can feed a raw byte that is neither True nor False.
  if (kind == "b") {
    return collect<Cells::Bool>(values, [](PyObject* item) -> Result<BoolCell> {
      if (item == Py_None) return BoolCell::Null;
      if (PyBool_Check(item)) return item == Py_True ? BoolCell::True : BoolCell::False;
      const long byte = PyLong_AsLong(item);
      // -1 is also a valid result of PyLong_AsLong, so only a pending error marks a failure. The
      // same test guards the float and int64 conversions below.
      if (byte == -1 && PyErr_Occurred()) return fetched();
      return static_cast<BoolCell>(byte);
    });
  }
  if (kind == "g") {
    return collect<Cells::Float64>(values, [](PyObject* item) -> Result<std::optional<double>> {
      if (item == Py_None) return std::nullopt;
      // PyFloat_AsDouble also takes ints and objects with __float__; for example 3 becomes 3.0.
      const double value = PyFloat_AsDouble(item);
      if (value == -1.0 && PyErr_Occurred()) return fetched();
      return value;
    });
  }
  if (kind == "l") {
    // This kind has no None branch, so None fails in PyLong_AsLongLong with a TypeError, and Int64
    // rows made here are never null.
    return collect<Cells::Int64>(values, [](PyObject* item) -> Result<std::int64_t> {
      const long long value = PyLong_AsLongLong(item);
      if (value == -1 && PyErr_Occurred()) return fetched();
      return value;
    });
  }
  if (kind == "u") return collect<Cells::Utf8>(values, optional_text);
  if (kind == "+l") {
    // Each non-None row is itself a sequence whose items all go through texts.
    return collect<Cells::List>(values, [](PyObject* item) -> Result<std::optional<std::vector<std::string>>> {
      if (item == Py_None) return std::nullopt;
      return texts(item);
    });
  }
  if (kind == "+s") {
    // For "+s", `values` is a two-item tuple rather than a list of rows. For example, (["q1"],
    // [[None, ("k", "c")]]) gives the questions ["q1"] and one row holding a null marker followed
    // by the marker ("k", "c").
    auto pair = parsed<PyObject*, PyObject*>(values, "OO:failures");
    if (!pair) return std::unexpected(std::move(pair.error()));
    const auto [questions, rows] = *pair;
    Result<std::vector<std::string>> names = texts(questions);
    if (!names) return std::unexpected(std::move(names.error()));
    using Markers = std::vector<std::optional<FailureMarker>>;
    // The number of markers in a row is not compared with the number of questions here.
    Result<Cells> cells = collect<Cells::Failures>(rows, [](PyObject* row) -> Result<Markers> {
      Markers markers;
      auto done = for_each(row, [&](PyObject* marker) -> Result<void> {
        if (marker == Py_None) {
          markers.emplace_back();
          return {};
        }
        // Each marker that is not None must be a tuple of exactly two str objects: kind, then
        // cause.
        auto parts = parsed<const char*, const char*>(marker, "ss:marker");
        if (!parts) return std::unexpected(std::move(parts.error()));
        const auto [kind_text, cause] = *parts;
        markers.emplace_back(FailureMarker{kind_text, cause});
        return {};
      });
      if (!done) return std::unexpected(std::move(done.error()));
      return markers;
    });
    // The questions go into the Failures alternative, which collect<Cells::Failures> just built,
    // so std::get cannot throw here. They are set only once every row has succeeded.
    if (cells) std::get<Cells::Failures>(cells->cells).questions = std::move(*names);
    return cells;
  }
  return std::unexpected(PyError::of(PyExc_ValueError, "a cell kind is b, g, l, u, +l or +s"));
}

// PyCapsule_GetPointer checks this name, so column_of_cells accepts only capsules made by
// held_cells.
constexpr const char* kHeldCells = "velquorin probe cells";

void drop_held_cells(PyObject* capsule) {
  delete static_cast<Cells*>(PyCapsule_GetPointer(capsule, kHeldCells));
}

}  // namespace

// The Python values are read once here, and the capsule owns the resulting Cells from then on.
PyObject* held_cells(PyObject*, PyObject* args) {
  return entry_with<const char*, PyObject*>(
      args, "sO:held_cells", [](const char* kind, PyObject* values) -> Result<PyRef> {
        Result<Cells> cells = cells_of(kind, values);
        if (!cells) return std::unexpected(std::move(cells.error()));
        auto owned = std::make_unique<Cells>(std::move(*cells));
        Result<PyRef> capsule = checked(PyCapsule_New(owned.get(), kHeldCells, &drop_held_cells));
        if (capsule) owned.release();  // the capsule's destructor frees them now
        return capsule;
      });
}

PyObject* column_of_cells(PyObject*, PyObject* args) {
  return entry_with<PyObject*, PyObject*>(
      args, "OU:column_of_cells", [](PyObject* held, PyObject* name) -> Result<PyRef> {
        // A wrong or missing capsule name gives null with an error set. The cells are only read
        // through a const pointer and stay in the capsule, so one held value can be exported many
        // times.
        const auto* cells = static_cast<const Cells*>(PyCapsule_GetPointer(held, kHeldCells));
        if (cells == nullptr) return fetched();
        Result<std::string> column_name = args::text(name);
        if (!column_name) return std::unexpected(std::move(column_name.error()));
        auto output = arrow::write::column(*column_name, *cells);
        // A write failure becomes a Usage error that carries the writer's message.
        if (!output) return std::unexpected(raise(Kind::Usage, output.error().message(), false));
        return arrow::write::Arrow::make(std::move(*output));
      });
}

PyObject* column_arrow(PyObject*, PyObject* args) {
  return entry_with<const char*, PyObject*, PyObject*>(
      args, "sOU:column_arrow",
      [](const char* kind, PyObject* values, PyObject* name) -> Result<PyRef> {
        // The name is checked before the values are read, so a bad name fails without building any
        // cells.
        Result<std::string> column_name = args::text(name);
        if (!column_name) return std::unexpected(std::move(column_name.error()));
        Result<Cells> cells = cells_of(kind, values);
        if (!cells) return std::unexpected(std::move(cells.error()));
        auto output = arrow::write::column(*column_name, *cells);
        if (!output) return std::unexpected(raise(Kind::Usage, output.error().message(), false));
        return arrow::write::Arrow::make(std::move(*output));
      });
}

PyObject* frame_arrow(PyObject*, PyObject* args) {
  return guarded_with<PyObject*, PyObject*, PyObject*>(
      args, "OUO:frame_arrow",
      [](PyObject* object, PyObject* on, PyObject* new_columns) -> Result<PyRef> {
        // Every new column is parsed into cells before the stream is imported, so a bad spec fails
        // before import.
        Result<std::string> column = args::text(on);
        if (!column) return std::unexpected(std::move(column.error()));
        std::vector<std::pair<std::string, Cells>> added;
        std::vector<std::string> names;
        auto read = for_each(new_columns, [&](PyObject* item) -> Result<void> {
          // Each item of new_columns must be a (str name, kind, values) tuple.
          auto column_spec = parsed<PyObject*, const char*, PyObject*>(item, "UsO:new column");
          if (!column_spec) return std::unexpected(std::move(column_spec.error()));
          const auto [name, kind, values] = *column_spec;
          Result<std::string> text = args::text(name);
          if (!text) return std::unexpected(std::move(text.error()));
          Result<Cells> cells = cells_of(kind, values);
          if (!cells) return std::unexpected(std::move(cells.error()));
          // The name is copied into `names` before `text` is moved into `added`. Swapping these
          // two lines would push a moved-from string.
          names.push_back(*text);
          added.emplace_back(std::move(*text), std::move(*cells));
          return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        std::expected<arrow::ffi::Imported, PyError> imported =
            arrow::ffi::Imported::stream(object, false);
        if (!imported) return std::unexpected(std::move(imported.error()));
        // The import is moved into a shared_ptr because write::frame takes shared ownership of it.
        // read::frame and write::kept only see it by reference.
        auto shared = std::make_shared<const arrow::ffi::Imported>(std::move(*imported));
        auto frame = arrow::read::frame(*shared, *column);
        if (!frame) return std::unexpected(raise(Kind::Usage, frame.error().message(), false));
        // write::kept is given the frame's columns together with the names of the added columns.
        auto kept = arrow::write::kept(*shared, frame->columns, names);
        if (!kept) return std::unexpected(raise(Kind::Usage, kept.error().message(), false));
        auto output = arrow::write::frame(shared, std::move(*kept), *frame, added);
        if (!output) return std::unexpected(raise(Kind::Usage, output.error().message(), false));
        return arrow::write::Arrow::make(std::move(*output));
      });
}

// The cells are built as in column_arrow and moved into arrow::pandas.
PyObject* pandas_pair(PyObject*, PyObject* args) {
  return entry_with<const char*, PyObject*>(
      args, "sO:pandas_pair", [](const char* kind, PyObject* values) -> Result<PyRef> {
        Result<Cells> cells = cells_of(kind, values);
        if (!cells) return std::unexpected(std::move(cells.error()));
        return arrow::pandas(std::move(*cells));
      });
}

// The count comes from arrow::out::live_keeps as a long long.
PyObject* live_keeps(PyObject*, PyObject*) { return PyLong_FromLongLong(arrow::out::live_keeps()); }

}  // namespace velquorin::py::probe
