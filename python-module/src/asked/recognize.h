// What recognize and relate ask (_Recognize and _Relate, opaque handles of
// the public Recognize and Relate, made from a question file, its JSON text
// or keyword arguments) and Entity, the (name, kind) value a caller gives
// relate. None of them changes after it is made.
#pragma once

#include <Python.h>

#include <string>

#include "lib/error.h"
#include "lib/pyref.h"
#include "public/recognize.h"
#include "public/relate.h"

namespace velquorin::py::asked {

// Both texts exactly as given; relate checks them.
struct Entity {
  std::string name;
  std::string kind;
};

// The public request held by a _Recognize or _Relate object, or null for
// any other object.
const public_::recognize::Recognize* recognize_of(PyObject* object) noexcept;
const public_::relate::Relate* relate_of(PyObject* object) noexcept;

// The value of an Entity object, or null for any other object.
const Entity* entity_of(PyObject* object) noexcept;

// A new Entity object.
[[nodiscard]] Result<PyRef> entity_object(Entity value);

// The classes (new references), each made once per process on first need.
[[nodiscard]] Result<PyRef> recognize_class();
[[nodiscard]] Result<PyRef> relate_class();
[[nodiscard]] Result<PyRef> entity_class();

}  // namespace velquorin::py::asked
