// _Recognize, _Relate and Entity; asked/recognize.h gives the contract.
// The static methods run outside the entry guard: they call no engine, and
// an internal fault surfaces as the interpreter's SystemError.
#include "asked/recognize.h"

#include <optional>
#include <string>
#include <vector>

#include "args/args.h"
#include "asked/results.h"
#include "diagnostics/guard.h"
#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/exceptions.h"
#include "lib/made.h"
#include "public/question.h"
#include "public/question_file.h"

namespace velquorin::py::asked {
namespace {

using public_::recognize::Recognize;
using public_::relate::Relate;

// Exposes the public Recognize and Relate requests to Python as _Recognize and _Relate, which only
// their static methods make, plus an Entity value class that Python can construct directly.
// Requests come from JSON text, from a file, or from _build. _build first checks the Python
// sequences and cuts into plain structs, then feeds them to the public builder one step at a time,
// so the first refusal becomes the raised error. Each class lives in its own cell, and
// recognize_of, relate_of and entity_of return the boxed value only for objects of their class.
lib::Cell recognize_cell;
lib::Cell relate_cell;
lib::Cell entity_cell;
extern PyType_Spec recognize_spec;
extern PyType_Spec relate_spec;
extern PyType_Spec entity_spec;

// One kinds item: a name with an optional description.
struct KindItem {
  std::string name;
  // Absent when the tuple's second member is None.
  std::optional<std::string> description;
};

// One relations item: name, source, target and whether it holds both ways.
struct RuleItem {
  std::string name;
  std::string source;
  std::string target;
  // Set only from a real Python bool. When true, the rule is made with both_ways.
  bool either = false;
};

// Reads a str tuple member into `out`: false for a member of another
// class, or the encoding error.
[[nodiscard]] Result<bool> member_text(PyObject* tuple, Py_ssize_t i, std::string& out) {
  // Callers have already checked the tuple's size, so i is in range. The item is a borrowed
  // reference.
  PyObject* member = PyTuple_GetItem(tuple, i);
  // A non-str member counts as a wrong shape (false) rather than an error, so sequence_of can
  // raise its TypeError naming the whole parameter.
  if (!PyUnicode_Check(member)) return false;
  // out is written only after decoding succeeds.
  return mapped(args::text(member), [&](std::string text) {
    out = std::move(text);
    return true;
  });
}

// The items of a sequence argument (a str or bytes is not one), each read by
// `item` into a T: false for a wrong shape, which is the TypeError naming
// `parameter`; an error of reading (an encoding error) travels on.
template <class T, class Item>
[[nodiscard]] Result<std::vector<T>> sequence_of(PyObject* value, const char* parameter,
                                                 const char* expected, Item item) {
  const auto wrong = [&] { return std::unexpected(args::wrong_type(value, "_build", parameter, expected)); };
  // str and bytes pass PySequence_Check, so they are refused before any item is read.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) return wrong();
  const Py_ssize_t count = PySequence_Size(value);
  // A negative size means Python raised while measuring the sequence, for example in a custom
  // __len__, and that error is fetched.
  if (count < 0) return fetched();
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Result<PyRef> entry = checked(PySequence_GetItem(value, i));
    if (!entry) return std::unexpected(std::move(entry.error()));
    // T is default-constructed, then filled in place by item.
    T converted;
    Result<bool> fits = item(entry->get(), converted);
    if (!fits) return std::unexpected(std::move(fits.error()));
    // A false from item is a wrong shape, and the TypeError names the whole argument, not the item
    // index.
    if (!*fits) return wrong();
    out.push_back(std::move(converted));
  }
  return out;
}

[[nodiscard]] Result<std::vector<KindItem>> kind_items(PyObject* value) {
  return sequence_of<KindItem>(
      value, "kinds", "a sequence of (str, str or None) tuples",
      [](PyObject* entry, KindItem& out) -> Result<bool> {
        // A 2-tuple is required, so a list pair such as ['a', None] is a wrong shape.
        if (!PyTuple_Check(entry) || PyTuple_Size(entry) != 2) return false;
        Result<bool> name = member_text(entry, 0, out.name);
        // Both a decoding error and a non-str name are passed straight through.
        if (!name || !*name) return name;
        if (PyTuple_GetItem(entry, 1) == Py_None) return true;
        std::string description;
        Result<bool> described = member_text(entry, 1, description);
        // The description is set only when the member was a str that decoded. Otherwise described
        // carries the false or the error.
        if (described && *described) out.description = std::move(description);
        return described;
      });
}

[[nodiscard]] Result<std::vector<RuleItem>> rule_items(PyObject* value) {
  return sequence_of<RuleItem>(
      value, "relations", "a sequence of (str, str, str, bool) tuples",
      [](PyObject* entry, RuleItem& out) -> Result<bool> {
        // Exactly four members are required, with the first three being name, source and target in
        // that order, all str.
        if (!PyTuple_Check(entry) || PyTuple_Size(entry) != 4) return false;
        std::string* texts[] = {&out.name, &out.source, &out.target};
        for (Py_ssize_t i = 0; i < 3; ++i) {
          Result<bool> text = member_text(entry, i, *texts[i]);
          if (!text || !*text) return text;
        }
        PyObject* either = PyTuple_GetItem(entry, 3);
        // PyBool_Check rejects plain ints, so 1 or 0 here is a wrong shape.
        if (!PyBool_Check(either)) return false;
        out.either = either == Py_True;
        return true;
      });
}

// A cut argument: None, or a float or an int read as a double.
[[nodiscard]] Result<std::optional<double>> cut_of(PyObject* value, const char* parameter) {
  // None means no cut, and _build then skips that builder step entirely.
  if (value == Py_None) return std::optional<double>();
  // bool is an int subclass, so True passes this check and reads as 1.0.
  if (!PyFloat_Check(value) && !PyLong_Check(value)) {
    return std::unexpected(args::wrong_type(value, "_build", parameter, "float, int or None"));
  }
  // PyFloat_AsDouble converts ints as well. Because -1.0 is also its error value, PyErr_Occurred
  // tells a real -1 from a failure, such as an int like 10**400 that overflows a double.
  const double cut = PyFloat_AsDouble(value);
  if (cut == -1.0 && PyErr_Occurred()) return fetched();
  return std::optional<double>(cut);
}

// Adds each rule in order (both ways when `either`); the first refusal is
// the error.
template <class Builder>
[[nodiscard]] Result<void> with_rules(Builder& builder, const std::vector<RuleItem>& rules) {
  using public_::recognize::RelationRule;
  // Each rule is made and then added in list order. A refusal from RelationRule is raised before
  // any builder step for that rule.
  for (const RuleItem& item : rules) {
    auto rule = item.either ? RelationRule::both_ways(item.name, item.source, item.target)
                            : RelationRule::one_way(item.name, item.source, item.target);
    if (!rule) return std::unexpected(raised(rule.error()));
    // Each builder call consumes the builder it is given (std::move(b)), which is why the step
    // goes through stepped rather than being called on builder directly.
    Result<void> added =
        stepped(builder, [&](Builder b) { return std::move(b).relation(std::move(*rule)); });
    if (!added) return added;
  }
  return {};
}

[[nodiscard]] Result<PyRef> recognize_object(Recognize value) {
  return object_of(recognize_cell, recognize_spec, std::move(value));
}

[[nodiscard]] Result<PyRef> relate_object(Relate value) {
  return object_of(relate_cell, relate_spec, std::move(value));
}

// _from_json of either class: the public reader of `Request` over the text.
template <class Request, Result<PyRef> (*make)(Request)>
PyObject* from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  // Instantiated once per class, with its reader and boxing function. Parse errors go through made
  // unchanged, unlike recognize_load, which turns them into local errors.
  return entry([&]() -> Result<PyRef> {
    Result<std::string> json = args::one_text(args, kwargs, "_from_json", "text");
    if (!json) return std::unexpected(std::move(json.error()));
    return made(Request::from_json(*json), make);
  });
}

PyObject* recognize_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    Result<std::string> file = args::one_path(args, kwargs, "_load");
    if (!file) return std::unexpected(std::move(file.error()));
    auto text = public_::question_file::load_text(*file, "recognize file");
    // A failure from load_text is raised as it stands, before any parsing.
    if (!text) return std::unexpected(raised(text.error()));
    auto read = Recognize::from_json(*text);
    // Read from a file, a broken rule is the file's fault: local, with the
    // same sentence.
    if (!read) return std::unexpected(raise(Kind::Local, read.error().message(), false));
    return recognize_object(std::move(*read));
  });
}

PyObject* recognize_build(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    static const char* names[] = {"kinds", "relations", "threshold", "relation_threshold", nullptr};
    PyObject* kinds_arg = nullptr;
    PyObject* relations_arg = nullptr;
    PyObject* threshold_arg = nullptr;
    PyObject* relation_threshold_arg = nullptr;
    // All four are required, positionally or by keyword, and Python passes None for an absent cut.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:_build", const_cast<char**>(names),
                                     &kinds_arg, &relations_arg, &threshold_arg,
                                     &relation_threshold_arg)) {
      return fetched();
    }
    // Every argument is checked before the builder is touched, so a shape or type error is
    // reported even when the builder would also refuse the content.
    Result<std::vector<KindItem>> kinds = kind_items(kinds_arg);
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    Result<std::vector<RuleItem>> rules = rule_items(relations_arg);
    if (!rules) return std::unexpected(std::move(rules.error()));
    Result<std::optional<double>> threshold = cut_of(threshold_arg, "threshold");
    if (!threshold) return std::unexpected(std::move(threshold.error()));
    Result<std::optional<double>> relation_threshold =
        cut_of(relation_threshold_arg, "relation_threshold");
    if (!relation_threshold) return std::unexpected(std::move(relation_threshold.error()));

    using Builder = public_::recognize::RecognizeBuilder;
    Builder builder;
    // The steps run in order: kinds in the caller's order, then rules, then the two cuts. The
    // first refusal at any step is the error.
    for (const KindItem& item : *kinds) {
      std::optional<public_::question::Description> description;
      if (item.description) {
        // A description is first made into a Description, and its refusal is raised before the
        // kind itself is made.
        auto text = public_::question::Description::text(*item.description);
        if (!text) return std::unexpected(raised(text.error()));
        description = std::move(*text);
      }
      auto kind = public_::recognize::Kind::make(item.name, std::move(description));
      if (!kind) return std::unexpected(raised(kind.error()));
      Result<void> added =
          stepped(builder, [&](Builder b) { return std::move(b).kind(std::move(*kind)); });
      if (!added) return std::unexpected(std::move(added.error()));
    }
    if (Result<void> added = with_rules(builder, *rules); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (*threshold) {
      Result<void> set =
          stepped(builder, [&](Builder b) { return std::move(b).threshold(**threshold); });
      if (!set) return std::unexpected(std::move(set.error()));
    }
    if (*relation_threshold) {
      Result<void> set = stepped(
          builder, [&](Builder b) { return std::move(b).relation_threshold(**relation_threshold); });
      if (!set) return std::unexpected(std::move(set.error()));
    }
    // build can still refuse the request as a whole. made turns the result into that error or into
    // a _Recognize object.
    return made(std::move(builder).build(), recognize_object);
  });
}

PyObject* relate_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    Result<std::string> file = args::one_path(args, kwargs, "_load");
    if (!file) return std::unexpected(std::move(file.error()));
    // Relate::load reads the file itself, so its errors pass through made without the local
    // mapping used by recognize_load.
    return made(Relate::load(*file), relate_object);
  });
}

PyObject* relate_build(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    static const char* names[] = {"relations", "threshold", nullptr};
    PyObject* relations_arg = nullptr;
    PyObject* threshold_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_build", const_cast<char**>(names),
                                     &relations_arg, &threshold_arg)) {
      return fetched();
    }
    // This is the same sequence as _build of _Recognize, with no kinds and no relation cut.
    Result<std::vector<RuleItem>> rules = rule_items(relations_arg);
    if (!rules) return std::unexpected(std::move(rules.error()));
    Result<std::optional<double>> threshold = cut_of(threshold_arg, "threshold");
    if (!threshold) return std::unexpected(std::move(threshold.error()));

    using Builder = public_::relate::RelateBuilder;
    Builder builder;
    if (Result<void> added = with_rules(builder, *rules); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (*threshold) {
      Result<void> set =
          stepped(builder, [&](Builder b) { return std::move(b).threshold(**threshold); });
      if (!set) return std::unexpected(std::move(set.error()));
    }
    return made(std::move(builder).build(), relate_object);
  });
}

using args::kStatic;

PyMethodDef recognize_methods[] = {
    {"_from_json", args::method(from_json<Recognize, recognize_object>), kStatic,
     "_from_json(text)\n--\n\n"},
    {"_load", args::method(recognize_load), kStatic, "_load(path)\n--\n\n"},
    {"_build", args::method(recognize_build), kStatic,
     "_build(kinds, relations, threshold, relation_threshold)\n--\n\n"
     "The keyword form: kinds with optional descriptions, rules, and the cuts."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef relate_methods[] = {
    {"_from_json", args::method(from_json<Relate, relate_object>), kStatic,
     "_from_json(text)\n--\n\n"},
    {"_load", args::method(relate_load), kStatic, "_load(path)\n--\n\n"},
    {"_build", args::method(relate_build), kStatic, "_build(relations, threshold)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot recognize_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `recognize` asks.")},
    {Py_tp_methods, recognize_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Recognize>)},
    {0, nullptr},
};

PyType_Slot relate_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `relate` asks.")},
    {Py_tp_methods, relate_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Relate>)},
    {0, nullptr},
};

// Both request classes disallow instantiation, so they come only from _from_json, _load or _build.
PyType_Spec recognize_spec = {
    "velquorin._velquorin._Recognize", sizeof(lib::Boxed<Recognize>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, recognize_slots,
};

PyType_Spec relate_spec = {
    "velquorin._velquorin._Relate", sizeof(lib::Boxed<Relate>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, relate_slots,
};

// Entity

PyObject* entity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    static const char* names[] = {"name", "kind", nullptr};
    PyObject* name = nullptr;
    PyObject* kind = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Entity", const_cast<char**>(names), &name,
                                     &kind)) {
      return fetched();
    }
    Result<std::string> name_text = args::text_argument(name, "Entity", "name");
    if (!name_text) return std::unexpected(std::move(name_text.error()));
    Result<std::string> kind_text = args::text_argument(kind, "Entity", "kind");
    if (!kind_text) return std::unexpected(std::move(kind_text.error()));
    // Both arguments must be str, and the pair is boxed into the type that Python passed.
    return lib::box<Entity>(type, Entity{std::move(*name_text), std::move(*kind_text)});
  });
}

PyObject* entity_name(PyObject* self, void*) {
  return entry([&] { return text(lib::unbox<Entity>(self).name); });
}

PyObject* entity_kind(PyObject* self, void*) {
  return entry([&] { return text(lib::unbox<Entity>(self).kind); });
}

PyObject* entity_repr(PyObject* self) {
  // The text comes from repr::entity, the same formatter results use.
  return entry([&] { return text(repr::entity(lib::unbox<Entity>(self))); });
}

PyGetSetDef entity_getset[] = {
    {"name", entity_name, nullptr, nullptr, nullptr},
    {"kind", entity_kind, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot entity_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Entity(name, kind)\n--\n\nA name and its kind, as `relate` reads and returns "
                    "them.")},
    {Py_tp_new, reinterpret_cast<void*>(entity_new)},
    {Py_tp_getset, entity_getset},
    {Py_tp_repr, reinterpret_cast<void*>(entity_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Entity>)},
    {0, nullptr},
};

// Without DISALLOW_INSTANTIATION, Entity(name, kind) works from Python. Without BASETYPE, the
// class cannot be subclassed.
PyType_Spec entity_spec = {
    "velquorin._velquorin.Entity", sizeof(lib::Boxed<Entity>), 0, Py_TPFLAGS_DEFAULT, entity_slots,
};

}  // namespace

Result<PyRef> recognize_class() { return class_object(recognize_cell, recognize_spec); }
Result<PyRef> relate_class() { return class_object(relate_cell, relate_spec); }
Result<PyRef> entity_class() { return class_object(entity_cell, entity_spec); }

const public_::recognize::Recognize* recognize_of(PyObject* object) noexcept {
  return held<Recognize>(recognize_cell, object);
}

const public_::relate::Relate* relate_of(PyObject* object) noexcept {
  return held<Relate>(relate_cell, object);
}

// Returns null for any object that is not of the class held in entity_cell.
const Entity* entity_of(PyObject* object) noexcept { return held<Entity>(entity_cell, object); }

Result<PyRef> entity_object(Entity value) {
  // Boxes an Entity that C++ code already holds into a new Entity object.
  return object_of(entity_cell, entity_spec, std::move(value));
}

}  // namespace velquorin::py::asked
