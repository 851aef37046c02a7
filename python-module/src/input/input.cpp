// Checks and conversions of Python inputs; input/input.h gives the contract.
#include "input/input.h"

#include <Python.h>

#include <string>
#include <utility>

#include "asked/recognize.h"
#include "asked/results.h"
#include "diagnostics/host.h"
#include "input/pandas.h"
#include "lib/exceptions.h"
#include "lib/made.h"

namespace velquorin::py::input {
namespace {

namespace host = diagnostics::host;
using diagnostics::HostOwned;

// The sentence that refuse_container and refuse_column give. It names both accepted shapes and the
// to_list() way out, so one wording serves every verb.
constexpr std::string_view kContainer =
    "filter, rank, find, and relate read a list of str, not a column, and annotate and recognize "
    "read a column only from a Polars or pandas frame with on=. Pass column.to_list()";
// Fixed refusal sentences. Each is passed whole to refuse, so the Python caller sees exactly this
// text.
constexpr std::string_view kOneStr = "the records are a list of str, not one str";
constexpr std::string_view kNotIterable = "the records are a list, tuple, or other iterable of str";
constexpr std::string_view kNotEntities = "the entities are a list of (name, kind) pairs";
constexpr std::string_view kDeadline = "`deadline_ms` is a whole number of milliseconds";

// `index` is the item's zero-based place in the iteration. The third item given yields "entity 2
// is not a (name, kind) pair, ...".
std::unexpected<PyError> bad_entity(std::size_t index) {
  return refuse("entity " + std::to_string(index) +
                " is not a (name, kind) pair, a dict with name and kind, or an Entity");
}

// The text of a str that is known to be one, or nothing with the
// interpreter's error discarded (a lone surrogate).
std::optional<std::string> utf8_quietly(PyObject* text) {
  // The size is kept so that text holding NUL bytes is copied whole into the std::string, not cut
  // at the first NUL.
  Py_ssize_t size = 0;
  const char* data = host::call([&] { return PyUnicode_AsUTF8AndSize(text, &size); });
  // Null means the str could not be encoded. Its error is cleared so the caller can refuse with
  // its own sentence.
  if (data == nullptr) {
    host::discard_error();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The next item of `iterator`: the item, an empty HostOwned at the end, or
// the iteration's own error.
[[nodiscard]] Result<HostOwned> next_item(PyObject* iterator) {
  // PyIter_Next gives null both at the end and on failure. PyErr_Occurred tells the two apart: an
  // error is fetched and passed on unchanged, while a clean end gives an empty holder.
  PyObject* item = host::call([&] { return PyIter_Next(iterator); });
  if (item != nullptr) return HostOwned(PyRef::steal(item));
  if (PyErr_Occurred()) return fetched();
  return HostOwned();
}

// `iter(object)`, or the UsageError `message` in place of the interpreter's.
[[nodiscard]] Result<HostOwned> iterate(PyObject* object, std::string_view message) {
  // Any failure of iter(), whatever its kind, is cleared and replaced by `message`.
  PyObject* iterator = host::call([&] { return PyObject_GetIter(object); });
  if (iterator == nullptr) {
    host::discard_error();
    return refuse(message);
  }
  return HostOwned(PyRef::steal(iterator));
}

// The items of an iterable as optional texts, None refused unless
// `nullable`.
[[nodiscard]] Result<std::vector<std::optional<std::string>>> each_text(PyObject* items,
                                                                        bool nullable) {
  Result<HostOwned> iterator = iterate(items, kNotIterable);
  if (!iterator) return std::unexpected(std::move(iterator.error()));
  std::vector<std::optional<std::string>> out;
  // `index` counts every item, None ones included, so labels match positions. With ["a", None, 3]
  // and nullable true, the refusal reads "record 2 is not a str".
  for (std::size_t index = 0;; ++index) {
    Result<HostOwned> item = next_item(iterator->get());
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) break;
    // A None item leaves an empty slot that stands for an absent row.
    if (nullable && item->get() == Py_None) {
      out.emplace_back();
      continue;
    }
    const std::string label = "record " + std::to_string(index);
    // string() gives an empty optional for a non-str without raising, so the "is not a str"
    // sentence below is this loop's own.
    Result<std::optional<std::string>> text = string(item->get(), label);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return refuse(label + " is not a str");
    out.push_back(std::move(*text));
  }
  return out;
}

// The package part of a module name: up to the first ".".
std::string package_of(std::string module) {
  // "pandas.core.series" gives "pandas". A name without a dot comes back whole.
  const auto dot = module.find('.');
  if (dot != std::string::npos) module.resize(dot);
  return module;
}

}  // namespace

std::unexpected<PyError> refuse(std::string_view message) {
  return std::unexpected(raise(Kind::Usage, message, false));
}

std::unexpected<PyError> refuse_column() { return refuse(kContainer); }

// The MRO is read from the class, not the instance, so an instance attribute cannot change the
// answer.
Result<std::string> top(PyObject* object) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  Result<HostOwned> mro = host::owned([&] { return PyObject_GetAttrString(type, "__mro__"); });
  if (!mro) return std::unexpected(std::move(mro.error()));
  // PyTuple_Size and PyTuple_GetItem below need a real tuple, so any other __mro__ value is
  // refused first.
  if (!PyTuple_Check(mro->get())) {
    return std::unexpected(PyError::of(PyExc_TypeError, "a class's __mro__ is not a tuple"));
  }
  std::string first;
  const Py_ssize_t count = PyTuple_Size(mro->get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    Result<std::string> module = host::module_text(PyTuple_GetItem(mro->get(), i));
    if (!module) return module;
    std::string package = package_of(std::move(*module));
    // A pandas class anywhere in the MRO wins at once. A user class subclassing a pandas Series
    // therefore reports "pandas".
    if (package == "pandas") return package;
    // Without pandas, the answer is the package of the object's own class. A class in module
    // "app.frames" gives "app".
    if (i == 0) first = std::move(package);
  }
  return first;
}

Result<void> refuse_container(PyObject* object) {
  Result<std::string> package = top(object);
  if (!package) return std::unexpected(std::move(package.error()));
  // The package test comes first. The attribute probes then catch other libraries that offer the
  // Arrow or interchange protocols.
  if (*package == "pyarrow" || *package == "pandas" || *package == "polars") {
    return refuse_column();
  }
  for (const char* name : {"__arrow_c_stream__", "__arrow_c_array__", "__dataframe__"}) {
    if (host::has_attribute_quietly(object, name)) return refuse_column();
  }
  return {};
}

Result<std::optional<std::string>> string(PyObject* object, std::string_view label) {
  if (!PyUnicode_Check(object)) return std::optional<std::string>();
  std::optional<std::string> text = utf8_quietly(object);
  if (!text) return refuse(std::string(label) + " holds a lone surrogate, which is not Unicode text");
  return text;
}

Result<std::vector<std::string>> texts(PyObject* records) {
  if (Result<void> refused = refuse_container(records); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // This check must precede iteration. A str is itself iterable, and "abc" would otherwise become
  // three records "a", "b", "c".
  if (PyUnicode_Check(records)) return refuse(kOneStr);
  Result<std::vector<std::optional<std::string>>> items = each_text(records, false);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::string> out;
  out.reserve(items->size());
  // Every slot is filled here: with nullable false, a None item reaches string() and is refused as
  // "not a str".
  for (std::optional<std::string>& item : *items) out.push_back(std::move(*item));
  return out;
}

Result<std::vector<std::optional<std::string>>> listed_nullable(PyObject* items) {
  return each_text(items, true);
}

Result<bool> is_column(PyObject* object) {
  // A _Pandas holder is recognised by type alone, before any attribute of the object is read.
  if (is_pandas(object)) return true;
  Result<std::string> package = top(object);
  if (!package) return std::unexpected(std::move(package.error()));
  if (*package == "pandas") return true;
  Result<bool> stream = host::has_arrow_stream(object);
  // A failed probe or a found stream returns at once. Only a plain false goes on to the array
  // probe.
  if (!stream || *stream) return stream;
  return host::has_arrow_array(object);
}

Result<void> polars_frame(PyObject* object, std::string_view verb) {
  Result<std::string> package = top(object);
  if (!package) return std::unexpected(std::move(package.error()));
  // Both conditions must hold. A polars object without __arrow_c_stream__ is refused with the same
  // sentence as a non-polars object.
  if (*package == "polars") {
    Result<bool> stream = host::has_arrow_stream(object);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (*stream) return {};
  }
  return refuse(std::string(verb) +
                " with on= takes a Polars or pandas DataFrame; a list of str takes no on=");
}

Result<std::optional<std::string>> entity_field(PyObject* dict, std::string_view key,
                                                std::size_t index) {
  Result<HostOwned> value = host::dict_item(dict, key);
  if (!value) {
    // The lookup's own error (a key whose hash fails, say) is replaced.
    return bad_entity(index);
  }
  if (!*value) return std::optional<std::string>();
  std::optional<std::string> text;
  // A value that is not a str leaves `text` empty, just like a lone surrogate, and both give
  // bad_entity.
  if (PyUnicode_Check(value->get())) text = utf8_quietly(value->get());
  if (!text) return bad_entity(index);
  return text;
}

Result<std::vector<public_::relate::Entity>> entities(PyObject* given) {
  if (Result<void> refused = refuse_container(given); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  Result<HostOwned> iterator = iterate(given, kNotEntities);
  if (!iterator) return std::unexpected(std::move(iterator.error()));
  std::vector<public_::relate::Entity> out;
  for (std::size_t index = 0;; ++index) {
    Result<HostOwned> item = next_item(iterator->get());
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) break;
    PyObject* object = item->get();
    std::optional<std::string> name;
    std::optional<std::string> kind;
    // The module's own Entity and RecognizedEntity classes are taken field by field, without any
    // conversion step.
    if (const asked::Entity* entity = asked::entity_of(object)) {
      name = entity->name;
      kind = entity->kind;
    } else if (const asked::RecognizedEntity* found = asked::recognized_entity_of(object)) {
      name = found->text;
      kind = found->kind;
    } else if (PyDict_Check(object)) {
      Result<std::optional<std::string>> named = entity_field(object, "name", index);
      // "text" is tried only when "name" is absent, not when the name lookup failed. {"text":
      // "Paris", "kind": "place"} is therefore accepted.
      if (named && !*named) named = entity_field(object, "text", index);
      if (!named) return std::unexpected(std::move(named.error()));
      Result<std::optional<std::string>> kinded = entity_field(object, "kind", index);
      if (!kinded) return std::unexpected(std::move(kinded.error()));
      name = std::move(*named);
      kind = std::move(*kinded);
    } else if (PyTuple_Check(object) && PyTuple_Size(object) == 2) {
      PyObject* first = PyTuple_GetItem(object, 0);
      PyObject* second = PyTuple_GetItem(object, 1);
      if (PyUnicode_Check(first) && PyUnicode_Check(second)) {
        name = utf8_quietly(first);
        if (name) kind = utf8_quietly(second);
      }
    }
    // Every unmatched shape reaches here with `name` or `kind` empty. That covers a list pair, a
    // three-tuple or an int.
    if (!name || !kind) return bad_entity(index);
    auto made = public_::relate::Entity::make(std::move(*name), std::move(*kind));
    // Entity::make's own checks are raised as their public exception kind, not as a UsageError.
    if (!made) return std::unexpected(raised(made.error()));
    out.push_back(std::move(*made));
  }
  return out;
}

Result<Controls> controls(PyObject* deadline, std::optional<public_::options::CancelToken> token) {
  Controls out;
  if (deadline != nullptr && deadline != Py_None) {
    // The class name is read so that a class named "bool_" is refused by name as well as real
    // bools through PyBool_Check.
    Result<HostOwned> type_name = host::owned([&] { return PyType_GetName(Py_TYPE(deadline)); });
    if (!type_name) return std::unexpected(std::move(type_name.error()));
    const std::optional<std::string> name = utf8_quietly(type_name->get());
    if (PyBool_Check(deadline) || name == "bool" || name == "bool_") return refuse(kDeadline);
    // PyNumber_Index accepts any object with __index__. Its failure, of any kind, becomes the
    // deadline sentence.
    Result<HostOwned> index = host::owned([&] { return PyNumber_Index(deadline); });
    if (!index) return refuse(kDeadline);
    // Values beyond the long long range fail here with an overflow error, which is discarded and
    // replaced by the deadline sentence.
    const long long millis = host::call([&] { return PyLong_AsLongLong(index->get()); });
    if (millis == -1 && PyErr_Occurred()) {
      host::discard_error();
      return refuse(kDeadline);
    }
    // The call's result is not kept; only its range check matters. A refusal is raised as its
    // public exception kind.
    auto checked = public_::options::CallOptions::deadline_millis({}, millis);
    if (!checked) return std::unexpected(raised(checked.error()));
    out.has_deadline = true;
    out.deadline_ms = millis;
  }
  // The token is stored whether or not a deadline was given.
  out.token = std::move(token);
  return out;
}

Result<std::int64_t> whole(PyObject* object, std::string_view message) {
  // A bool is refused explicitly because it is an int subclass. Only int and its subclasses pass;
  // __index__ objects do not.
  if (PyBool_Check(object) || !PyLong_Check(object)) return refuse(message);
  const long long value = host::call([&] { return PyLong_AsLongLong(object); });
  // -1 is a valid value, so only -1 with a pending error is an overflow. 2**63 lands here and is
  // refused.
  if (value == -1 && PyErr_Occurred()) {
    host::discard_error();
    return refuse(message);
  }
  return value;
}

}  // namespace velquorin::py::input
