// The _Pandas class; input/pandas.h gives the contract.
#include "input/pandas.h"

#include "args/args.h"
#include "diagnostics/guard.h"
#include "lib/cell.h"
#include "lib/made.h"

namespace velquorin::py::input {
namespace {

// Holds the class once made. is_pandas reads it without making it, so it answers false before the
// first pandas_class call.
lib::Cell pandas_cell;

Pandas* as_pandas(PyObject* self) noexcept { return reinterpret_cast<Pandas*>(self); }

PyObject* pandas_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    // Both arguments are required and may be given by position or by keyword.
    static const char* names[] = {"value", "list", nullptr};
    PyObject* value = nullptr;
    PyObject* list = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_Pandas", const_cast<char**>(names),
                                     &value, &list)) {
      return fetched();
    }
    // Only a real bool: a truth test never fails, so anything looser could
    // not refuse a wrong value.
    if (!PyBool_Check(list)) return std::unexpected(args::wrong_type(list, "_Pandas", "list", "bool"));
    // The allocator is taken from the type's slot because the class is a heap type built from a
    // spec.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef self = PyRef::steal(alloc(type, 0));
    if (!self) return fetched();
    // The holder keeps its own strong reference to `value`, released by pandas_clear.
    as_pandas(self.get())->value = Py_NewRef(value);
    as_pandas(self.get())->list = list == Py_True;
    return self;
  });
}

int pandas_traverse(PyObject* self, visitproc visit, void* arg) {
  // The type is visited because each instance of a heap type holds a reference to it. `value` is
  // the only other object field.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_pandas(self)->value);
  return 0;
}

int pandas_clear(PyObject* self) {
  Py_CLEAR(as_pandas(self)->value);
  return 0;
}

void pandas_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before clearing, so the collector never visits a half-cleared holder.
  PyObject_GC_UnTrack(self);
  pandas_clear(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  // The type's reference is dropped last, after the memory is freed through the type's own free
  // slot.
  Py_DECREF(type);
}

PyType_Slot pandas_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "_Pandas(value, list)\n--\n\nA pandas Series the package marked for the door "
                    "(a holder) or the list reader.")},
    {Py_tp_new, reinterpret_cast<void*>(pandas_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(pandas_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pandas_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pandas_dealloc)},
    {0, nullptr},
};

// The flags omit Py_TPFLAGS_BASETYPE, so Python code cannot subclass _Pandas.
PyType_Spec pandas_spec = {
    "velquorin._velquorin._Pandas",
    sizeof(Pandas),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    pandas_slots,
};

}  // namespace

Result<PyRef> pandas_class() { return class_object(pandas_cell, pandas_spec); }

bool is_pandas(PyObject* object) noexcept {
  PyObject* type = pandas_cell.get();
  return type != nullptr && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

}  // namespace velquorin::py::input
