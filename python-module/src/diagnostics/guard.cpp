// The exception of an internal fault in an unguarded entry.
#include "diagnostics/guard.h"

#include <new>
#include <string_view>

namespace velquorin::py {

void set_internal_fault(const std::exception_ptr& fault) noexcept {
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return;
  } catch (...) {
  }
  const std::string_view what = ::velquorin::engine::workers::describe(fault);
  PyObject* message =
      PyUnicode_FromStringAndSize(what.data(), static_cast<Py_ssize_t>(what.size()));
  if (message == nullptr) return;  // its own error stands
  PyErr_SetObject(PyExc_SystemError, message);
  Py_DECREF(message);
}

}  // namespace velquorin::py
