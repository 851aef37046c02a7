// The CancelToken class.
#include "worker/token.h"

#include "diagnostics/guard.h"
#include "lib/cell.h"

namespace velquorin::py::worker {

namespace {

using public_::options::CancelToken;

// Serves as `tp_new`. The empty format list rejects any positional or keyword argument; the text
// after ':' names the call in the error. Each new object boxes a fresh `CancelToken::make()`, so
// separately built objects never share a flag.
PyObject* make(PyTypeObject* type, PyObject* args, PyObject* keywords) {
  static const char* no_keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, keywords, ":CancelToken",
                                   const_cast<char**>(no_keywords))) {
    return nullptr;
  }
  return entry([&] { return lib::box(type, CancelToken::make()); });
}

// Sets the shared flag, so every copy of the handle, including those taken by calls already
// running, sees it.
PyObject* cancel(PyObject* self, PyObject*) {
  lib::unbox<CancelToken>(self).cancel();
  Py_RETURN_NONE;
}

PyObject* get_cancelled(PyObject* self, void*) {
  return PyBool_FromLong(lib::unbox<CancelToken>(self).is_cancelled() ? 1 : 0);
}

PyObject* repr(PyObject* self) {
  return PyUnicode_FromString(lib::unbox<CancelToken>(self).is_cancelled()
                                  ? "CancelToken(cancelled=True)"
                                  : "CancelToken(cancelled=False)");
}

// Both this table and `getters` end with an all-null entry, which Python uses to find the end.
PyMethodDef methods[] = {
    {"cancel", &cancel, METH_NOARGS,
     "cancel($self)\n--\n\nStop every call that holds this token."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getters[] = {
    {"cancelled", &get_cancelled, nullptr, "Whether `cancel` has run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&lib::dealloc<CancelToken>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getters},
    {Py_tp_doc, const_cast<char*>(
                    "CancelToken()\n--\n\nA cancel flag any thread may set. Every call handed it "
                    "stops, and an\ninterrupt never sets it.")},
    {0, nullptr},
};

// Instances are `sizeof(Token)` bytes with no variable part, which is the `Boxed` layout that
// `unbox` and `dealloc` work on.
PyType_Spec spec = {"velquorin._velquorin.CancelToken", sizeof(Token), 0, Py_TPFLAGS_DEFAULT,
                    slots};

lib::Cell cell;

}  // namespace

Result<PyRef> token_class() { return lib::type_object(cell, spec); }

std::optional<CancelToken> token_of(PyObject* object) {
  // Objects are checked against the class held in `cell`, the same one `token_class` builds. The
  // returned token is a handle that shares the object's flag.
  if (!lib::holds_instance(cell, object)) return std::nullopt;
  return lib::unbox<CancelToken>(object);
}

}  // namespace velquorin::py::worker
