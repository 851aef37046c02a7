// The Call class.
#include "call/call.h"

#include "diagnostics/guard.h"
#include "lib/cell.h"
#include "lib/frozen.h"

namespace velquorin::py::result {

namespace {

PyCall* as_call(PyObject* self) noexcept { return reinterpret_cast<PyCall*>(self); }

// Gives a new reference and turns a null field into None, so a getter never returns null without
// an exception set.
PyObject* held(PyObject* object) noexcept { return Py_NewRef(object != nullptr ? object : Py_None); }

PyObject* get_value(PyObject* self, void*) { return held(as_call(self)->value); }
PyObject* get_probability(PyObject* self, void*) { return held(as_call(self)->probability); }
PyObject* get_facts(PyObject* self, void*) { return held(as_call(self)->facts); }
PyObject* get_details(PyObject* self, void*) { return held(as_call(self)->details); }

// A Call is never changed in place: each _with_ method makes a new Call that shares the other
// three fields by reference.
PyObject* with_value(PyObject* self, PyObject* value) {
  return entry([&] {
    const PyCall* c = as_call(self);
    return make_call(value, c->probability, c->facts, c->details);
  });
}

PyObject* with_probability(PyObject* self, PyObject* probability) {
  return entry([&] {
    const PyCall* c = as_call(self);
    return make_call(c->value, probability, c->facts, c->details);
  });
}

// Raising makes `if call:` and `not call` fail with a TypeError instead of treating every Call as
// true.
int truth(PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "a Velquorin Call is not truthy; use vq.filter(q)(xs) to batch the records");
  return -1;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap class hold a reference to it, which the collector must see.
  Py_VISIT(Py_TYPE(self));
  PyCall* c = as_call(self);
  Py_VISIT(c->value);
  Py_VISIT(c->probability);
  Py_VISIT(c->facts);
  Py_VISIT(c->details);
  return 0;
}

int clear(PyObject* self) {
  PyCall* c = as_call(self);
  // Py_CLEAR sets each field to null before dropping it, so a second clear, or a traverse during
  // it, meets no freed pointer.
  Py_CLEAR(c->value);
  Py_CLEAR(c->probability);
  Py_CLEAR(c->facts);
  Py_CLEAR(c->details);
  return 0;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so the collector never visits the object while its fields are being cleared.
  PyObject_GC_UnTrack(self);
  clear(self);
  // The type is read before self is freed and released last, since the instance's reference keeps
  // the heap type alive until then.
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyGetSetDef getters[] = {
    {"value", &get_value, nullptr, nullptr, nullptr},
    {"probability", &get_probability, nullptr, nullptr, nullptr},
    {"facts", &get_facts, nullptr, nullptr, nullptr},
    {"details", &get_details, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"_with_value", &with_value, METH_O, "_with_value($self, value)\n--\n\n"},
    {"_with_probability", &with_probability, METH_O,
     "_with_probability($self, probability)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_getset, getters},
    {Py_tp_methods, methods},
    {Py_nb_bool, reinterpret_cast<void*>(&truth)},
    {0, nullptr},
};

PyType_Spec spec = {
    "velquorin._velquorin.Call",
    sizeof(PyCall),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

lib::Cell cell;

}  // namespace

Result<PyRef> call_class() { return lib::type_object(cell, spec); }

Result<PyRef> make_call(PyObject* value, PyObject* probability, PyObject* facts,
                        PyObject* details) {
  Result<PyTypeObject*> type = lib::type_of(cell, spec);
  if (!type) return std::unexpected(std::move(type.error()));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(*type, Py_tp_alloc));
  // The default tp_alloc gives zero-filled memory, so the fields stay null until set below, and
  // traverse and clear accept null.
  PyRef made = PyRef::steal(alloc(*type, 0));
  if (!made) return fetched();
  PyCall* c = as_call(made.get());
  // held adds a reference to each input, so the caller keeps its own; null inputs become None.
  c->value = held(value);
  c->probability = held(probability);
  c->facts = held(facts);
  c->details = held(details);
  return made;
}

Result<PyRef> call(Completed<PyRef> completed) {
  Result<PyRef> facts = python_facts(completed.facts);
  if (!facts) return facts;
  Result<PyRef> details = python_details(completed.details);
  if (!details) return details;
  // Probability starts as None; facts and details are converted first, and the first failure
  // returns its error before any Call is made.
  return make_call(completed.value.get(), Py_None, facts->get(), details->get());
}

}  // namespace velquorin::py::result
