// What recognize and relate give back to Python: Edge, RecognizedEntity,
// Relation and Recognized, read-only copies of the public values. Every
// nested value is a new object on each read, and no representation shows a
// text that may come from a record, only its size in UTF-8 bytes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asked/recognize.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/recognize.h"
#include "public/relate.h"

namespace velquorin::py::asked {

struct Edge {
  std::string relation;
  Entity source;
  Entity target;
  double probability = 0.0;
  bool either = false;

  static Edge from(const public_::relate::Edge& edge);
};

// A found entity and a found relation are the public values themselves:
// offsets counted in code points (Python string positions), end exclusive.
using RecognizedEntity = public_::recognize::RecognizedEntity;
using Relation = public_::recognize::Relation;

struct Recognized {
  std::vector<RecognizedEntity> entities;
  // Absent when the request had no relation rules.
  std::optional<std::vector<Relation>> relations;

  static Recognized from(const public_::recognize::Recognized& recognized);
};

// New Python objects of the four classes.
[[nodiscard]] Result<PyRef> edge_object(Edge value);
[[nodiscard]] Result<PyRef> recognized_entity_object(RecognizedEntity value);
[[nodiscard]] Result<PyRef> relation_object(Relation value);
[[nodiscard]] Result<PyRef> recognized_object(Recognized value);

// The value of a RecognizedEntity object, or null for any other object.
const RecognizedEntity* recognized_entity_of(PyObject* object) noexcept;

// The classes (new references), each made once per process on first need.
[[nodiscard]] Result<PyRef> edge_class();
[[nodiscard]] Result<PyRef> recognized_entity_class();
[[nodiscard]] Result<PyRef> relation_class();
[[nodiscard]] Result<PyRef> recognized_class();

namespace repr {
// "Entity(name=<N bytes withheld>, kind=<M bytes withheld>)".
std::string entity(const Entity& value);
// "RecognizedEntity(text=<N bytes withheld>, start=.., end=.., length=..,
// kind=<M bytes withheld>, strength=..)".
std::string recognized_entity(const RecognizedEntity& value);
}  // namespace repr

}  // namespace velquorin::py::asked
