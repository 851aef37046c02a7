// The plan dict; methods/plan.h gives the contract.
#include "methods/plan.h"

namespace velquorin::py::engine::plan {
namespace {

// Wraps a count as a Python int; PyLong_FromUnsignedLongLong covers the full unsigned 64-bit
// range, so a count above 2^63 - 1 still comes out positive.
[[nodiscard]] Result<PyRef> count(std::uint64_t value) {
  return checked(PyLong_FromUnsignedLongLong(value));
}

// Converts low first, then high, and returns the first failure before any tuple is packed;
// PyTuple_Pack takes its own references to both items.
[[nodiscard]] Result<PyRef> tokens(const std::pair<std::uint64_t, std::uint64_t>& estimate) {
  Result<PyRef> low = count(estimate.first);
  if (!low) return low;
  Result<PyRef> high = count(estimate.second);
  if (!high) return high;
  return checked(PyTuple_Pack(2, low->get(), high->get()));
}

// An absent first body becomes None; otherwise the bytes are copied with an explicit length, so
// zero bytes inside the body are kept.
[[nodiscard]] Result<PyRef> body(const std::optional<std::string>& first) {
  if (!first) return PyRef::borrow(Py_None);
  return checked(PyBytes_FromStringAndSize(first->data(), static_cast<Py_ssize_t>(first->size())));
}

}  // namespace

Result<PyRef> named(const public_::plan::PlanReport& report) {
  Result<PyRef> dict = checked(PyDict_New());
  if (!dict) return dict;
  // Captureless lambdas convert to these function pointers; the array order is the insertion
  // order, and so the order of the dict's keys.
  const std::pair<const char*, Result<PyRef> (*)(const public_::plan::PlanReport&)> keys[] = {
      {"records", [](const auto& r) { return count(r.records); }},
      {"requests", [](const auto& r) { return count(r.requests); }},
      {"estimated_bytes", [](const auto& r) { return count(r.estimated_bytes); }},
      {"estimated_input_tokens", [](const auto& r) { return tokens(r.estimated_input_tokens); }},
      {"upper_bound",
       [](const auto& r) { return Result<PyRef>(PyRef::borrow(r.upper_bound ? Py_True : Py_False)); }},
      {"first_body", [](const auto& r) { return body(r.first_body); }},
  };
  for (const auto& [key, make] : keys) {
    Result<PyRef> value = make(report);
    if (!value) return value;
    // PyDict_SetItemString does not steal the value; on a negative return the partly filled dict
    // is dropped and the fetched error is returned.
    if (PyDict_SetItemString(dict->get(), key, value->get()) < 0) return fetched();
  }
  return dict;
}

}  // namespace velquorin::py::engine::plan
