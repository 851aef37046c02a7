// Type objects made once per process.
#include "lib/cell.h"

namespace velquorin::py::lib {

Result<PyTypeObject*> type_of(Cell& cell, PyType_Spec& spec) {
  // PyType_FromSpec runs only while the cell is empty, and checked turns its null result into the
  // pending error.
  Result<PyObject*> type = cell.get_or_make([&] { return checked(PyType_FromSpec(&spec)); });
  if (!type) return std::unexpected(std::move(type.error()));
  return reinterpret_cast<PyTypeObject*>(*type);
}

// This goes through type_of, so both entry points share one cell and one creation path.
Result<PyRef> type_object(Cell& cell, PyType_Spec& spec) {
  Result<PyTypeObject*> type = type_of(cell, spec);
  if (!type) return std::unexpected(std::move(type.error()));
  return PyRef::borrow(reinterpret_cast<PyObject*>(*type));
}

bool holds_instance(const Cell& cell, PyObject* object) noexcept {
  PyObject* type = cell.get();
  // PyObject_TypeCheck also accepts instances of subclasses of the stored type.
  return type != nullptr && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

}  // namespace velquorin::py::lib
