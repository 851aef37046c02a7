// The Python results of the calls other than `ask`; result/
// converted_calls.h gives the contract.
#include "call/converted_calls.h"

#include <variant>

#include "call/converted.h"
#include "operations/judgment.h"

namespace velquorin::py::result {
namespace {

using engine::operations::Many;
using engine::operations::Ordered;

// A new list of `count` items made by `make(i)`.
template <class Make>
[[nodiscard]] Result<PyRef> list_of(std::size_t count, Make&& make) {
  // The list starts with `count` null slots, filled in index order. An early return drops it while
  // later slots are still null, which a list's deallocation accepts.
  Result<PyRef> list = checked(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return list;
  for (std::size_t i = 0; i < count; ++i) {
    Result<PyRef> item = make(i);
    if (!item) return item;
    // Steals the item's reference, also on failure.
    if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release()) != 0) {
      return fetched();
    }
  }
  return list;
}

// Yes maps to True, No to False and Undecided to None. The switch names every enumerator, so the
// end is reached only by a value outside the enumeration.
[[nodiscard]] Result<PyRef> decision(DecisionClass value) {
  switch (value) {
    case DecisionClass::Yes:
      return PyRef::borrow(Py_True);
    case DecisionClass::No:
      return PyRef::borrow(Py_False);
    case DecisionClass::Undecided:
      return PyRef::borrow(Py_None);
  }
  std::unreachable();
}

// The items follow the alternative the variant holds: strs for a vector of strings,
// True/False/None for decisions, and the judgment value of each item for any other alternative.
[[nodiscard]] Result<PyRef> many_value(const Many& many) {
  return std::visit(
      [](const auto& items) -> Result<PyRef> {
        using V = std::decay_t<decltype(items)>;
        return list_of(items.size(), [&](std::size_t i) -> Result<PyRef> {
          if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            return text(items[i]);
          } else if constexpr (std::is_same_v<V, std::vector<DecisionClass>>) {
            return decision(items[i]);
          } else {
            return engine::judgment(items[i]);
          }
        });
      },
      many.value);
}

// For an entry at index 3 with text "a" and probability 0.75 this gives (3, "a", 0.75).
// PyTuple_Pack takes its own references, so the three local ones can drop on return.
[[nodiscard]] Result<PyRef> entry_of(const std::pair<engine::operations::Indexed, double>& entry) {
  Result<PyRef> index = checked(PyLong_FromUnsignedLongLong(entry.first.index));
  if (!index) return index;
  Result<PyRef> record = text(entry.first.text);
  if (!record) return record;
  Result<PyRef> probability = checked(PyFloat_FromDouble(entry.second));
  if (!probability) return probability;
  return checked(PyTuple_Pack(3, index->get(), record->get(), probability->get()));
}

// json and its loads are looked up once for all the texts. The first text that fails to parse ends
// the call with the error loads raised.
[[nodiscard]] Result<PyRef> documents(const std::vector<std::string>& texts) {
  Result<PyRef> name = text("json");
  if (!name) return name;
  Result<PyRef> json = checked(PyImport_Import(name->get()));
  if (!json) return json;
  Result<PyRef> loads = checked(PyObject_GetAttrString(json->get(), "loads"));
  if (!loads) return loads;
  return list_of(texts.size(), [&](std::size_t i) -> Result<PyRef> {
    Result<PyRef> document = text(texts[i]);
    if (!document) return document;
    return checked(PyObject_CallFunctionObjArgs(loads->get(), document->get(), nullptr));
  });
}

}  // namespace

Result<PyRef> converted(Completed<Many> completed) {
  return converted_with(std::move(completed), [](Many value) { return many_value(value); });
}

Result<PyRef> converted(Completed<Ordered> completed) {
  return converted_with(std::move(completed), [](Ordered value) {
    return list_of(value.size(), [&](std::size_t i) { return entry_of(value[i]); });
  });
}

Result<PyRef> converted(Completed<std::vector<std::string>> completed) {
  return converted_with(std::move(completed),
                        [](std::vector<std::string> value) { return documents(value); });
}

Result<PyRef> converted(Completed<std::vector<asked::Edge>> completed) {
  // Each edge is moved out of the lambda's own copy of the vector into its object.
  return converted_with(std::move(completed), [](std::vector<asked::Edge> value) {
    return list_of(value.size(),
                   [&](std::size_t i) { return asked::edge_object(std::move(value[i])); });
  });
}

// The Recognized value is moved into its object, and the result is that single object rather than
// a list.
Result<PyRef> converted(Completed<asked::Recognized> completed) {
  return converted_with(std::move(completed), [](asked::Recognized value) {
    return asked::recognized_object(std::move(value));
  });
}

}  // namespace velquorin::py::result
