// Probe entries that make the recognition and relation result classes
// from public values, as recognize and relate calls will.
#define PY_SSIZE_T_CLEAN
#include "asked.h"

#include "asked/recognize.h"
#include "asked/results.h"
#include "diagnostics/guard.h"
#include "lib/made.h"

namespace velquorin::py::probe {
namespace {

// A guarded probe entry.
template <class F>
PyObject* guarded(F&& work) {
  return entry([&] { return guard(std::forward<F>(work)); });
}

PyObject* probe_edge(PyObject*, PyObject* args) {
  const char *relation, *source_name, *source_kind, *target_name, *target_kind;
  double probability = 0;
  int either = 0;
  if (!PyArg_ParseTuple(args, "s(ss)(ss)dp", &relation, &source_name, &source_kind, &target_name,
                        &target_kind, &probability, &either)) {
    return nullptr;
  }
  return guarded([&]() -> Result<PyRef> {
    auto source = public_::relate::Entity::make(source_name, source_kind);
    if (!source) return std::unexpected(raised(source.error()));
    auto target = public_::relate::Entity::make(target_name, target_kind);
    if (!target) return std::unexpected(raised(target.error()));
    const public_::relate::Edge edge{relation, *source, *target, "", probability, either != 0};
    return asked::edge_object(asked::Edge::from(edge));
  });
}

PyObject* probe_recognized_entity(PyObject*, PyObject* args) {
  const char *found, *kind;
  unsigned long long start = 0, end = 0, length = 0;
  double strength = 0;
  if (!PyArg_ParseTuple(args, "sKKKsd", &found, &start, &end, &length, &kind, &strength))
    return nullptr;
  return guarded([&]() -> Result<PyRef> {
    const public_::recognize::RecognizedEntity entity{found, start, end, length, kind, strength};
    return asked::recognized_entity_object(entity);
  });
}

// The public value behind a RecognizedEntity object.
Result<public_::recognize::RecognizedEntity> public_entity(PyObject* object) {
  const asked::RecognizedEntity* held = asked::recognized_entity_of(object);
  if (held == nullptr) return std::unexpected(PyError::of(PyExc_TypeError, "a RecognizedEntity is needed"));
  return public_::recognize::RecognizedEntity{held->text, held->start, held->end, held->length,
                                              held->kind, held->strength};
}

// A public relation from (name, source, target, probability, either).
Result<public_::recognize::Relation> public_relation(PyObject* args) {
  const char* relation = nullptr;
  Py_ssize_t relation_size = 0;
  PyObject* source = nullptr;
  PyObject* target = nullptr;
  double probability = 0;
  int either = 0;
  if (!PyArg_ParseTuple(args, "s#OOdp", &relation, &relation_size, &source, &target, &probability,
                        &either)) {
    return fetched();
  }
  auto from = public_entity(source);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = public_entity(target);
  if (!to) return std::unexpected(std::move(to.error()));
  return public_::recognize::Relation{std::string(relation, static_cast<std::size_t>(relation_size)),
                                      *from, *to, probability, either != 0};
}

PyObject* probe_relation(PyObject*, PyObject* args) {
  return guarded([&]() -> Result<PyRef> {
    return then(public_relation(args), [](const public_::recognize::Relation& relation) {
      return asked::relation_object(relation);
    });
  });
}

// recognized(entities, relations): lists of RecognizedEntity and of
// (name, source, target, probability, either) tuples, or None.
PyObject* probe_recognized(PyObject*, PyObject* args) {
  PyObject* entities = nullptr;
  PyObject* relations = nullptr;
  if (!PyArg_ParseTuple(args, "O!O", &PyList_Type, &entities, &relations)) return nullptr;
  return guarded([&]() -> Result<PyRef> {
    public_::recognize::Recognized value;
    for (Py_ssize_t i = 0; i < PyList_Size(entities); ++i) {
      auto entity = public_entity(PyList_GetItem(entities, i));
      if (!entity) return std::unexpected(std::move(entity.error()));
      value.entities.push_back(std::move(*entity));
    }
    if (relations != Py_None) {
      value.relations.emplace();
      for (Py_ssize_t i = 0; i < PyList_Size(relations); ++i) {
        auto relation = public_relation(PyList_GetItem(relations, i));
        if (!relation) return std::unexpected(std::move(relation.error()));
        value.relations->push_back(std::move(*relation));
      }
    }
    return asked::recognized_object(asked::Recognized::from(value));
  });
}

PyMethodDef entries[] = {
    {"edge", probe_edge, METH_VARARGS, nullptr},
    {"recognized_entity", probe_recognized_entity, METH_VARARGS, nullptr},
    {"relation", probe_relation, METH_VARARGS, nullptr},
    {"recognized", probe_recognized, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_asked_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
