// Freezing JSON values into Python values. Numbers are made directly from
// their stored kind (the values json.loads would give their text), without a
// call into the json module per number.
#include "result/frozen.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/workers.h"
#include "lib/exceptions.h"

namespace velquorin::py::result {

namespace {

using core::json::Json;
using core::json::Number;

[[nodiscard]] Result<PyRef> number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      return checked(PyLong_FromUnsignedLongLong(n.as_unsigned()));
    case Number::Kind::Negative:
      return checked(PyLong_FromLongLong(n.as_negative()));
    case Number::Kind::Float:
      return checked(PyFloat_FromDouble(n.as_float()));
  }
  std::unreachable();
}

[[nodiscard]] Result<PyRef> freeze(const Json& value);

// Pauses the cyclic collector while a call's events are frozen. Each event
// adds a few tracked containers, and the collections their count would
// start walk every tracked object of the process, again and again, while
// these containers form no cycle. Freezing runs no Python code (str keys,
// built-in containers; a failure only drops what was made), so the lock is
// never released inside and no other thread sees the pause. The collector
// is enabled again only if it was enabled before.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

[[nodiscard]] Result<PyRef> tuple_of(std::span<const Json> items) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return fetched();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Result<PyRef> item = freeze(items[i]);
    if (!item) return item;
    // Steals the item's reference, also on failure.
    if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item->release()) != 0) {
      return fetched();
    }
  }
  return tuple;
}

[[nodiscard]] Result<PyRef> object(const core::json::Object& members) {
  // Insertion order is what a dict shows, so members go in byte order of
  // their names, whatever order they were written in.
  std::vector<const core::json::Member*> sorted;
  sorted.reserve(members.size());
  for (const core::json::Member& m : members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(),
            [](const core::json::Member* a, const core::json::Member* b) {
              return std::string_view(a->first) < std::string_view(b->first);
            });
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return fetched();
  for (const core::json::Member* m : sorted) {
    Result<PyRef> key = text(m->first);
    if (!key) return key;
    Result<PyRef> item = freeze(m->second);
    if (!item) return item;
    if (PyDict_SetItem(dict.get(), key->get(), item->get()) != 0) return fetched();
  }
  return checked(PyDictProxy_New(dict.get()));
}

[[nodiscard]] Result<PyRef> freeze(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return PyRef::borrow(Py_None);
    case Json::Kind::Boolean:
      return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case Json::Kind::Number:
      return number(value.as_number());
    case Json::Kind::String:
      return text(value.as_string());
    case Json::Kind::Array:
      return tuple_of(value.as_array());
    case Json::Kind::Object:
      return object(value.as_object());
  }
  std::unreachable();
}

}  // namespace

Result<PyRef> frozen(const Json& value) {
  return engine::workers::with_host_diagnostics([&] { return freeze(value); });
}

Result<PyRef> python_facts(const public_::results::call::Facts& facts) {
  if (auto written = facts.serialize()) {
    if (auto parsed = Json::parse(*written)) return frozen(*parsed);
  }
  // The writer's own error is dropped: the message is fixed.
  return std::unexpected(raise(Kind::Defect, "the facts could not be written", false));
}

Result<PyRef> python_details(std::span<const Json> events) {
  return engine::workers::with_host_diagnostics([&] {
    const CollectorPaused paused;
    return tuple_of(events);
  });
}

}  // namespace velquorin::py::result
