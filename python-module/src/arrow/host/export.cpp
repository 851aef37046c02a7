// The class `_Arrow`, its two capsule methods, and the capsules' destructors.
#include "arrow/host/export.h"

#include <memory>
#include <utility>

#include "arrow/out.h"
#include "diagnostics/guard.h"
#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/exceptions.h"

namespace velquorin::py::arrow::out {
namespace {

constexpr const char* kSchemaName = "arrow_schema";
constexpr const char* kArrayName = "arrow_array";
constexpr const char* kStreamName = "arrow_array_stream";

// The capsule destructors. A capsule that does not carry the name is left
// alone; PyCapsule_IsValid sets no error, so an exception already on its way
// out is never touched. The structure is released unless a consumer moved
// it out (which marks it released), then freed.
template <class T>
void destroy(PyObject* capsule, const char* name) noexcept {
  if (!PyCapsule_IsValid(capsule, name)) return;
  auto* structure = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (structure->release != nullptr) structure->release(structure);
  delete structure;
}

void schema_destructor(PyObject* capsule) { destroy<ArrowSchema>(capsule, kSchemaName); }
void array_destructor(PyObject* capsule) { destroy<ArrowArray>(capsule, kArrayName); }
void stream_destructor(PyObject* capsule) { destroy<ArrowArrayStream>(capsule, kStreamName); }

// A structure laid out but not yet owned by a capsule: released and freed
// when dropped, unless a capsule took it.
template <class T>
struct Loose {
  std::unique_ptr<T> structure = std::make_unique<T>();
  ~Loose() {
    if (structure && structure->release != nullptr) structure->release(structure.get());
  }
  // A capsule over the structure with `destructor`; the capsule owns it from
  // then on. On failure the structure stays here, to be released.
  [[nodiscard]] Result<PyRef> capsule(const char* name, PyCapsule_Destructor destructor) {
    PyObject* made = PyCapsule_New(structure.get(), name, destructor);
    if (made == nullptr) return fetched();
    structure.release();
    return PyRef::steal(made);
  }
};

}  // namespace

Result<PyRef> export_stream(write::SchemaNode schema, std::vector<write::ArrayNode> batches) {
  Loose<ArrowArrayStream> stream;
  *stream.structure = make_stream(std::move(schema), std::move(batches));
  return stream.capsule(kStreamName, &stream_destructor);
}

// A column's schema and array as the pair of capsules.
[[nodiscard]] Result<PyRef> export_array(const write::SchemaNode& schema, write::ArrayNode array) {
  Loose<ArrowSchema> laid_schema;
  Loose<ArrowArray> laid_array;
  hand_schema(schema, laid_schema.structure.get());
  emit(std::move(array), laid_array.structure.get());
  Result<PyRef> schema_capsule = laid_schema.capsule(kSchemaName, &schema_destructor);
  if (!schema_capsule) return schema_capsule;
  Result<PyRef> array_capsule = laid_array.capsule(kArrayName, &array_destructor);
  if (!array_capsule) return array_capsule;
  return checked(PyTuple_Pack(2, schema_capsule->get(), array_capsule->get()));
}

}  // namespace velquorin::py::arrow::out

namespace velquorin::py::arrow::write {
namespace {

lib::Cell ARROW_CLASS;

constexpr const char kTaken[] = "this Arrow result was already taken";

// Reads the optional `requested_schema` (by position or keyword), which is
// accepted and ignored: a callee may answer with the schema it would give
// for None.
bool requested_schema(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* ignored = nullptr;
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &ignored) != 0;
}

// Runs a method's body with the object held exclusively by its own thread.
template <class Body>
PyObject* method(PyObject* self, Body body) {
  return entry([&]() -> Result<PyRef> {
    Arrow& arrow = lib::unbox<Arrow>(self);
    if (arrow.owner() != std::this_thread::get_id()) {
      return std::unexpected(PyError::of(PyExc_RuntimeError, "this Arrow result belongs to the thread that made it"));
    }
    if (arrow.busy) return std::unexpected(PyError::of(PyExc_RuntimeError, "this Arrow result is already in use"));
    arrow.busy = true;
    struct Free {
      Arrow& arrow;
      ~Free() { arrow.busy = false; }
    } free{arrow};
    return body(arrow);
  });
}

PyObject* arrow_c_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!requested_schema(args, kwargs, "|O:__arrow_c_array__")) return nullptr;
  return method(self, [](Arrow& arrow) -> Result<PyRef> {
    std::optional<Output>& content = arrow.content();
    auto* column = content ? std::get_if<Output::Column>(&content->output) : nullptr;
    // A frame stays in the object, ready for the stream.
    if (column == nullptr) return std::unexpected(raise(Kind::Usage, kTaken, false));
    Output::Column taken = std::move(*column);
    content.reset();
    return out::export_array(taken.schema, std::move(taken.array));
  });
}

PyObject* arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!requested_schema(args, kwargs, "|O:__arrow_c_stream__")) return nullptr;
  return method(self, [](Arrow& arrow) -> Result<PyRef> {
    std::optional<Output>& content = arrow.content();
    if (!content) return std::unexpected(raise(Kind::Usage, kTaken, false));
    Output taken = std::move(*content);
    content.reset();
    if (auto* frame = std::get_if<Output::Frame>(&taken.output)) {
      return out::export_stream(std::move(frame->schema), std::move(frame->batches));
    }
    auto& column = std::get<Output::Column>(taken.output);
    std::vector<ArrayNode> one;
    one.push_back(std::move(column.array));
    return out::export_stream(std::move(column.schema), std::move(one));
  });
}

// Polars calls __arrow_c_array__ before the stream and does not fall back
// when it raises, so a frame hides the method from attribute lookup: hasattr
// is false and every consumer takes the stream. Called through the type, the
// method still refuses and leaves the frame in place.
PyObject* getattro(PyObject* self, PyObject* name) {
  return trapped<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::optional<Output>& content = lib::unbox<Arrow>(self).content();
    if (content && std::holds_alternative<Output::Frame>(content->output) && PyUnicode_Check(name) &&
        PyUnicode_CompareWithASCIIString(name, "__arrow_c_array__") == 0) {
      PyErr_SetString(PyExc_AttributeError, "a frame result is taken with __arrow_c_stream__");
      return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
  });
}

PyMethodDef methods[] = {
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&arrow_c_array)),
     METH_VARARGS | METH_KEYWORDS, "__arrow_c_array__($self, requested_schema=None)\n--\n\n"},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS, "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("An answer column or a frame. `pl.Series(value)` or `pl.DataFrame(value)`\n"
                                  "takes it once, through the Arrow PyCapsule interface.")},
    {Py_tp_methods, methods},
    {Py_tp_getattro, reinterpret_cast<void*>(&getattro)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&lib::dealloc<Arrow>)},
    {0, nullptr},
};

PyType_Spec spec = {
    "velquorin._velquorin._Arrow",
    static_cast<int>(sizeof(lib::Boxed<Arrow>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace

Result<PyRef> Arrow::type() {
  Result<PyTypeObject*> type = lib::type_of(ARROW_CLASS, spec);
  if (!type) return std::unexpected(std::move(type.error()));
  return PyRef::borrow(reinterpret_cast<PyObject*>(*type));
}

Result<PyRef> Arrow::make(Output output) {
  Result<PyTypeObject*> type = lib::type_of(ARROW_CLASS, spec);
  if (!type) return std::unexpected(std::move(type.error()));
  return lib::box(*type, Arrow(std::move(output)));
}

}  // namespace velquorin::py::arrow::write
