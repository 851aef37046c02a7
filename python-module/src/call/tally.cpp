// The Tally class.
#include "call/tally.h"

#include "diagnostics/guard.h"
#include "lib/cell.h"
#include "lib/frozen.h"

namespace velquorin::py::tally {

namespace {

using public_::results::tally::Tally;

// The tally of `object` (a Tally) for this process, taken over on the first
// use in a child of fork(). The interpreter lock orders the takeover.
Tally& current(PyObject* object) {
  // The owner check runs on every use, so in a child the takeover happens once and later uses
  // return the child's tally directly. In the creating process the owner always matches.
  HeldTally& held = lib::unbox<HeldTally>(object);
  const ::velquorin::engine::process::Id here = ::velquorin::engine::process::current();
  if (held.owner != here) {
    held.tally = std::move(held.tally).inherited();
    held.owner = here;
  }
  return held.tally;
}

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* keywords) {
  static const char* no_keywords[] = {nullptr};
  // The format ":Tally" with an empty keyword list refuses any positional or keyword argument with
  // a TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, keywords, ":Tally", const_cast<char**>(no_keywords))) {
    return nullptr;
  }
  return entry([&] {
    return lib::box(type, HeldTally{Tally::make(), ::velquorin::engine::process::current()});
  });
}

PyObject* get_facts(PyObject* self, void*) {
  // Reading facts goes through current, so the first read in a forked child also takes the sums
  // over.
  return entry([&] { return result::python_facts(current(self).facts()); });
}

PyGetSetDef getters[] = {
    {"facts", &get_facts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&lib::dealloc<HeldTally>)},
    {Py_tp_getset, getters},
    {Py_tp_doc, const_cast<char*>("Tally()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec spec = {"velquorin._velquorin.Tally", sizeof(PyTally), 0, Py_TPFLAGS_DEFAULT, slots};

lib::Cell cell;

}  // namespace

Result<PyRef> tally_class() { return lib::type_object(cell, spec); }

// Any object that is not an instance of the class made through `cell` gives none, which steps
// turns into the TypeError naming `tally`.
std::optional<Tally> tally_of(PyObject* object) {
  if (!lib::holds_instance(cell, object)) return std::nullopt;
  return current(object);
}

}  // namespace velquorin::py::tally
