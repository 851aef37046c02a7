// Edge, RecognizedEntity, Relation and Recognized; asked/results.h gives the
// contract.
#include "asked/results.h"

#include <string>

#include "asked/repr.h"
#include "diagnostics/guard.h"
#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/made.h"

namespace velquorin::py::asked {
namespace {

// One cell per class; the class function, the object function and recognized_entity_of for the
// same class all pass the same cell, so objects are made from, and checked against, the one class
// behind it.
lib::Cell edge_cell;
lib::Cell recognized_entity_cell;
lib::Cell relation_cell;
lib::Cell recognized_cell;
extern PyType_Spec edge_spec;
extern PyType_Spec found_spec;
extern PyType_Spec relation_spec;
extern PyType_Spec recognized_spec;

// Python's spellings, so a representation such as either=True reads like the Python value.
const char* bool_text(bool value) { return value ? "True" : "False"; }

// A getter of `T` whose value `read` gives as a Result<PyRef>.
template <class T, auto read>
PyObject* getter(PyObject* self, void*) {
  // `read` is a compile-time argument, so each attribute gets its own plain function for the
  // PyGetSetDef table; the value is rebuilt from the boxed T on every read, so each read of a
  // nested value gives a new object.
  return entry([&]() -> Result<PyRef> { return read(lib::unbox<T>(self)); });
}

[[nodiscard]] Result<PyRef> text_of(const std::string& value) { return text(value); }
[[nodiscard]] Result<PyRef> float_of(double value) { return checked(PyFloat_FromDouble(value)); }
[[nodiscard]] Result<PyRef> count_of(std::uint64_t value) {
  return checked(PyLong_FromUnsignedLongLong(value));
}
[[nodiscard]] Result<PyRef> bool_of(bool value) {
  // True and False are shared singletons, so a reference to one is borrowed rather than a new
  // object made.
  return PyRef::borrow(value ? Py_True : Py_False);
}

// A new list of new objects made by `make` from copies of `values`.
template <class T, class Make>
[[nodiscard]] Result<PyRef> list_of(const std::vector<T>& values, Make make) {
  // PyList_New leaves every slot empty; the loop fills them in order.
  Result<PyRef> list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // `make` takes its value by value, so each element is copied and the stored vector stays as it
    // was; on the first failure that error is returned and the partly filled list is not.
    Result<PyRef> item = make(T(values[i]));
    if (!item) return item;
    // PyList_SetItem takes over the reference released from item, so it is neither leaked nor
    // counted twice; i is always within the list's size.
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// Edge

PyObject* edge_repr(PyObject* self) {
  // The relation is a rule name and is shown quoted; the two ends are entities whose texts may
  // come from a record, so repr::entity shows only their sizes.
  return entry([&] {
    const Edge& e = lib::unbox<Edge>(self);
    return text("Edge(relation=" + repr::quoted(e.relation) + ", source=" + repr::entity(e.source) +
                ", target=" + repr::entity(e.target) +
                ", probability=" + repr::number(e.probability) + ", either=" + bool_text(e.either) +
                ")");
  });
}

// Every setter is null, so the attributes are read-only and assigning one raises.
PyGetSetDef edge_getset[] = {
    {"relation", getter<Edge, [](const Edge& e) { return text_of(e.relation); }>, nullptr, nullptr,
     nullptr},
    {"source", getter<Edge, [](const Edge& e) { return entity_object(e.source); }>, nullptr,
     nullptr, nullptr},
    {"target", getter<Edge, [](const Edge& e) { return entity_object(e.target); }>, nullptr,
     nullptr, nullptr},
    {"probability", getter<Edge, [](const Edge& e) { return float_of(e.probability); }>, nullptr,
     nullptr, nullptr},
    {"either", getter<Edge, [](const Edge& e) { return bool_of(e.either); }>, nullptr,
     "The edge holds both ways; its ends are in input order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot edge_slots[] = {
    {Py_tp_doc, const_cast<char*>("One relation between two entities and its probability.")},
    {Py_tp_getset, edge_getset},
    {Py_tp_repr, reinterpret_cast<void*>(edge_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Edge>)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION keeps Python code from calling the class, so objects come only from
// edge_object; the size is that of the box holding an Edge, matched by lib::dealloc<Edge>.
PyType_Spec edge_spec = {
    "velquorin._velquorin.Edge", sizeof(lib::Boxed<Edge>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, edge_slots,
};

// RecognizedEntity

using Found = RecognizedEntity;

PyObject* found_repr(PyObject* self) {
  // Unlike Edge's, this representation comes whole from repr::recognized_entity, which withholds
  // text and kind but shows offsets and strength.
  return entry([&] { return text(repr::recognized_entity(lib::unbox<Found>(self))); });
}

// start, end and length are counts in code points, given to Python as int; end is exclusive.
PyGetSetDef found_getset[] = {
    {"text", getter<Found, [](const Found& f) { return text_of(f.text); }>, nullptr, nullptr,
     nullptr},
    {"start", getter<Found, [](const Found& f) { return count_of(f.start); }>, nullptr, nullptr,
     nullptr},
    {"end", getter<Found, [](const Found& f) { return count_of(f.end); }>, nullptr, nullptr,
     nullptr},
    {"length", getter<Found, [](const Found& f) { return count_of(f.length); }>, nullptr, nullptr,
     nullptr},
    {"kind", getter<Found, [](const Found& f) { return text_of(f.kind); }>, nullptr, nullptr,
     nullptr},
    {"strength", getter<Found, [](const Found& f) { return float_of(f.strength); }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot found_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One name `recognize` found: its text, where it sits counted in Python\n"
                    "string positions, its length in the same unit, its kind, and its strength.")},
    {Py_tp_getset, found_getset},
    {Py_tp_repr, reinterpret_cast<void*>(found_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Found>)},
    {0, nullptr},
};

PyType_Spec found_spec = {
    "velquorin._velquorin.RecognizedEntity", sizeof(lib::Boxed<Found>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, found_slots,
};

// Relation

PyObject* relation_repr(PyObject* self) {
  // The same layout as Edge's, but both ends are recognized entities, shown with their offsets
  // through repr::recognized_entity.
  return entry([&] {
    const Relation& r = lib::unbox<Relation>(self);
    return text("Relation(relation=" + repr::quoted(r.relation) +
                ", source=" + repr::recognized_entity(r.source) +
                ", target=" + repr::recognized_entity(r.target) +
                ", probability=" + repr::number(r.probability) + ", either=" + bool_text(r.either) +
                ")");
  });
}

// source and target build a new RecognizedEntity object from a copy of the stored end on each
// read, so two reads give equal but distinct objects.
PyGetSetDef relation_getset[] = {
    {"relation", getter<Relation, [](const Relation& r) { return text_of(r.relation); }>, nullptr,
     nullptr, nullptr},
    {"source", getter<Relation, [](const Relation& r) { return recognized_entity_object(r.source); }>,
     nullptr, nullptr, nullptr},
    {"target", getter<Relation, [](const Relation& r) { return recognized_entity_object(r.target); }>,
     nullptr, nullptr, nullptr},
    {"probability", getter<Relation, [](const Relation& r) { return float_of(r.probability); }>,
     nullptr, nullptr, nullptr},
    {"either", getter<Relation, [](const Relation& r) { return bool_of(r.either); }>, nullptr,
     "The relation holds both ways; its ends are in the order found.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot relation_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("One relation between two recognized names and its probability.")},
    {Py_tp_getset, relation_getset},
    {Py_tp_repr, reinterpret_cast<void*>(relation_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Relation>)},
    {0, nullptr},
};

PyType_Spec relation_spec = {
    "velquorin._velquorin.Relation", sizeof(lib::Boxed<Relation>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, relation_slots,
};

// Recognized

[[nodiscard]] Result<PyRef> entities_of(const Recognized& r) {
  // A new list on every read, with each stored entity copied into its own object.
  return list_of(r.entities, recognized_entity_object);
}

[[nodiscard]] Result<PyRef> relations_of(const Recognized& r) {
  // No relation rules gives None rather than an empty list, so a caller can tell "not asked" from
  // "none found".
  if (!r.relations) return PyRef::borrow(Py_None);
  return list_of(*r.relations, relation_object);
}

PyObject* recognized_repr(PyObject* self) {
  return entry([&] {
    const Recognized& r = lib::unbox<Recognized>(self);
    // Counts only, so the representation stays short and shows no entity text.
    return text("Recognized(entities=" + std::to_string(r.entities.size()) + ", relations=" +
                (r.relations ? std::to_string(r.relations->size()) : std::string("None")) + ")");
  });
}

PyGetSetDef recognized_getset[] = {
    {"entities", getter<Recognized, entities_of>, nullptr, nullptr, nullptr},
    {"relations", getter<Recognized, relations_of>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot recognized_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "What `recognize` found: the names, and the relations when rules were given.")},
    {Py_tp_getset, recognized_getset},
    {Py_tp_repr, reinterpret_cast<void*>(recognized_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Recognized>)},
    {0, nullptr},
};

PyType_Spec recognized_spec = {
    "velquorin._velquorin.Recognized", sizeof(lib::Boxed<Recognized>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, recognized_slots,
};

}  // namespace

// Copies the name and kind of each end into a plain Entity, so the Edge keeps no link to the
// public value.
Edge Edge::from(const public_::relate::Edge& edge) {
  return Edge{edge.relation, Entity{edge.source.name(), edge.source.kind()},
              Entity{edge.target.name(), edge.target.kind()}, edge.probability, edge.either};
}

// A copy of the entities and of the optional relations, with absence kept as absence.
Recognized Recognized::from(const public_::recognize::Recognized& recognized) {
  Recognized out;
  out.entities = recognized.entities;
  out.relations = recognized.relations;
  return out;
}

Result<PyRef> edge_class() { return class_object(edge_cell, edge_spec); }
Result<PyRef> recognized_entity_class() { return class_object(recognized_entity_cell, found_spec); }
Result<PyRef> relation_class() { return class_object(relation_cell, relation_spec); }
Result<PyRef> recognized_class() { return class_object(recognized_cell, recognized_spec); }

// Each object function moves its value into a new instance of the class behind its cell, making
// the class first if needed.
Result<PyRef> edge_object(Edge value) { return object_of(edge_cell, edge_spec, std::move(value)); }
Result<PyRef> recognized_entity_object(RecognizedEntity value) {
  return object_of(recognized_entity_cell, found_spec, std::move(value));
}
Result<PyRef> relation_object(Relation value) {
  return object_of(relation_cell, relation_spec, std::move(value));
}
Result<PyRef> recognized_object(Recognized value) {
  return object_of(recognized_cell, recognized_spec, std::move(value));
}

// Checks against the same cell as recognized_entity_object, so only objects of that class give a
// value.
const RecognizedEntity* recognized_entity_of(PyObject* object) noexcept {
  return held<RecognizedEntity>(recognized_entity_cell, object);
}

namespace repr {

// Both texts are withheld and only their UTF-8 sizes are shown, e.g. a name "abc" gives name=<3
// bytes withheld>.
std::string entity(const Entity& value) {
  return "Entity(name=" + withheld(value.name) + ", kind=" + withheld(value.kind) + ")";
}

std::string recognized_entity(const RecognizedEntity& value) {
  return "RecognizedEntity(text=" + withheld(value.text) + ", start=" + std::to_string(value.start) +
         ", end=" + std::to_string(value.end) + ", length=" + std::to_string(value.length) +
         ", kind=" + withheld(value.kind) + ", strength=" + number(value.strength) + ")";
}

}  // namespace repr

}  // namespace velquorin::py::asked
