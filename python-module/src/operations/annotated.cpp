// Annotated answers as Python values; operations/annotated.h gives the
// contract.
#include "operations/annotated.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquorin::py::engine {
namespace {

using public_::annotated::AnnotationKind;

// By cause index (the engine's failure causes, in their order).
constexpr std::array<std::string_view, 6> kCauses = {
    "missing_answer",       "wrong_kind",           "missing_probability",
    "invalid_probability",  "invalid_distribution", "unexpected_probability",
};

// Class byte 0 gives True and 1 gives False; any other byte, such as 2, gives None.
[[nodiscard]] Result<PyRef> decision(std::uint8_t outcome_class) {
  switch (outcome_class) {
    case 0:
      return PyRef::borrow(Py_True);
    case 1:
      return PyRef::borrow(Py_False);
    default:
      return PyRef::borrow(Py_None);
  }
}

[[nodiscard]] Result<PyRef> label(const std::optional<std::string>& label) {
  if (!label) return PyRef::borrow(Py_None);
  return text(*label);
}

// The list is created at full length and filled by index; if a text conversion fails, the early
// return drops the list with its remaining slots still unset.
[[nodiscard]] Result<PyRef> labels(std::span<const std::string> labels) {
  Result<PyRef> list = checked(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    Result<PyRef> item = text(labels[i]);
    if (!item) return item;
    // Steals the item's reference, also on failure.
    if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release()) != 0) {
      return fetched();
    }
  }
  return list;
}

// Puts a str under `key` and reports failure of either the conversion or the insertion as a
// Result<void>, so `failed` can chain its steps.
[[nodiscard]] Result<void> set_text(PyObject* dict, const char* key, std::string_view value) {
  Result<PyRef> item = text(value);
  if (!item) return std::unexpected(std::move(item.error()));
  if (PyDict_SetItemString(dict, key, item->get()) != 0) return fetched();
  return {};
}

// A cause past the six names, such as 6 or 255, is named "unknown". The inner dict is filled first
// and then placed under "failed" in the outer one, which takes its own reference to it.
[[nodiscard]] Result<PyRef> failed(std::uint8_t cause) {
  const std::string_view name = cause < kCauses.size() ? kCauses[cause] : "unknown";
  Result<PyRef> inner = checked(PyDict_New());
  if (!inner) return inner;
  if (auto set = set_text(inner->get(), "kind", "backend"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set = set_text(inner->get(), "cause", name); !set) {
    return std::unexpected(std::move(set.error()));
  }
  Result<PyRef> outer = checked(PyDict_New());
  if (!outer) return outer;
  if (PyDict_SetItemString(outer->get(), "failed", inner->get()) != 0) return fetched();
  return outer;
}

}  // namespace

// A failed answer reuses class_byte as its cause index. The switch covers every kind, so falling
// out of it is unreachable.
Result<PyRef> annotated(const public_::annotated::NamedAnnotation& answer) {
  switch (answer.kind) {
    case AnnotationKind::Decision:
      return decision(answer.class_byte);
    case AnnotationKind::Choice:
      return label(answer.label);
    case AnnotationKind::Score:
      return checked(PyFloat_FromDouble(answer.score));
    case AnnotationKind::Tags:
      return labels(answer.labels);
    case AnnotationKind::Failed:
      return failed(answer.class_byte);
  }
  std::unreachable();
}

}  // namespace velquorin::py::engine
