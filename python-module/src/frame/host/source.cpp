// Source::read: the one part of a column source that reads Python objects.
#include <utility>

#include "arrow/ffi.h"
#include "frame/operations.h"
#include "input/input.h"
#include "input/pandas.h"
#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::frame {

std::expected<Source, PyError> Source::read(PyObject* object) {
  if (input::is_pandas(object)) {
    const auto* holder = reinterpret_cast<const input::Pandas*>(object);
    // Our own reference: reading the list runs the iterable's code.
    const PyRef value = PyRef::borrow(holder->value);
    if (holder->list) {
      Result<std::vector<std::optional<std::string>>> listed = input::listed_nullable(value.get());
      if (!listed) return std::unexpected(std::move(listed.error()));
      return Source{std::move(*listed), true};
    }
    auto imported = arrow::ffi::Imported::column(value.get());
    if (!imported) return std::unexpected(std::move(imported.error()));
    return Source{std::move(*imported), true};
  }
  auto imported = arrow::ffi::Imported::column(object);
  if (!imported) return std::unexpected(std::move(imported.error()));
  return Source{std::move(*imported), false};
}

}  // namespace velquorin::py::frame
