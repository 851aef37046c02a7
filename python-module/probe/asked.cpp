// Probe entries that make the recognition and relation result classes
// from public values, as recognize and relate calls will.
#define PY_SSIZE_T_CLEAN
#include "asked.h"

#include "asked/recognize.h"
#include "asked/results.h"
#include "diagnostics/guard.h"
#include "lib/made.h"
#include "probe_args.h"

namespace velquorin::py::probe {
namespace {

PyObject* probe_edge(PyObject*, PyObject* args) {
  // The format takes the relation, the source and the target each as a (name, kind) tuple, a float
  // probability, and a truth value for `either` read with "p".
  return guarded_with<const char*, const char*, const char*, const char*, const char*, double, int>(
      args, "s(ss)(ss)dp",
      [](const char* relation, const char* source_name, const char* source_kind,
         const char* target_name, const char* target_kind, double probability,
         int either) -> Result<PyRef> {
        // Entity::make can fail; raised() turns its error into a Python error.
        auto source = public_::relate::Entity::make(source_name, source_kind);
        if (!source) return std::unexpected(raised(source.error()));
        auto target = public_::relate::Entity::make(target_name, target_kind);
        if (!target) return std::unexpected(raised(target.error()));
        // `either != 0` turns the int from "p" into the Edge's bool.
        const public_::relate::Edge edge{relation, *source, *target, "", probability, either != 0};
        return asked::edge_object(asked::Edge::from(edge));
      });
}

PyObject* probe_recognized_entity(PyObject*, PyObject* args) {
  using Count = unsigned long long;
  // "K" converts to unsigned long long without overflow checking, so a negative or oversized int
  // wraps instead of raising.
  return guarded_with<const char*, Count, Count, Count, const char*, double>(
      args, "sKKKsd",
      [](const char* found, Count start, Count end, Count length, const char* kind,
         double strength) -> Result<PyRef> {
        // start, end and length are passed through unchecked against each other or against the
        // text.
        const public_::recognize::RecognizedEntity entity{found,  start, end,
                                                          length, kind,  strength};
        return asked::recognized_entity_object(entity);
      });
}

// The public value behind a RecognizedEntity object.
Result<public_::recognize::RecognizedEntity> public_entity(PyObject* object) {
  // recognized_entity_of gives null for an object that is not a RecognizedEntity, and a TypeError
  // is built here for that case.
  const asked::RecognizedEntity* held = asked::recognized_entity_of(object);
  if (held == nullptr) return std::unexpected(PyError::of(PyExc_TypeError, "a RecognizedEntity is needed"));
  return public_::recognize::RecognizedEntity{held->text, held->start, held->end, held->length,
                                              held->kind, held->strength};
}

// A public relation from (name, source, target, probability, either).
Result<public_::recognize::Relation> public_relation(PyObject* args) {
  // "s#" yields a pointer and a length, with PY_SSIZE_T_CLEAN making the length a Py_ssize_t.
  // Building the name from both keeps embedded NUL characters.
  auto values = parsed<const char*, Py_ssize_t, PyObject*, PyObject*, double, int>(args, "s#OOdp");
  if (!values) return std::unexpected(std::move(values.error()));
  const auto [relation, relation_size, source, target, probability, either] = *values;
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
  // "O!" requires `entities` to be a list; `relations` is type-checked only by comparing it with
  // None.
  if (!PyArg_ParseTuple(args, "O!O", &PyList_Type, &entities, &relations)) return nullptr;
  return guarded([&]() -> Result<PyRef> {
    public_::recognize::Recognized value;
    for (Py_ssize_t i = 0; i < PyList_Size(entities); ++i) {
      auto entity = public_entity(PyList_GetItem(entities, i));
      if (!entity) return std::unexpected(std::move(entity.error()));
      value.entities.push_back(std::move(*entity));
    }
    // None leaves the relations optional empty, while an empty list engages it with zero
    // relations. For example, [] gives a value whose relations are present but hold nothing.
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

// Every entry takes a positional argument tuple except through the parsing done inside each
// function.
PyMethodDef entries[] = {
    {"edge", probe_edge, METH_VARARGS, nullptr},
    {"recognized_entity", probe_recognized_entity, METH_VARARGS, nullptr},
    {"relation", probe_relation, METH_VARARGS, nullptr},
    {"recognized", probe_recognized, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// PyModule_AddFunctions returns -1 with an error set if adding any entry fails.
int add_asked_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
