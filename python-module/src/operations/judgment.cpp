// Judgments as Python values.
#include "operations/judgment.h"

#include <variant>

namespace velquorin::py::engine {

namespace {

using public_::results::Judgment;

// A visitor with one overload per judgment form; std::visit calls the overload that matches the
// alternative held in the variant.
struct Build {
  [[nodiscard]] Result<PyRef> operator()(const Judgment::Decision& d) const {
    // Same mapping as a decision byte: 0 gives True, 1 gives False, anything else gives None.
    switch (d.outcome_class) {
      case 0:
        return PyRef::borrow(Py_True);
      case 1:
        return PyRef::borrow(Py_False);
      default:
        return PyRef::borrow(Py_None);
    }
  }
  [[nodiscard]] Result<PyRef> operator()(const Judgment::Choice& c) const {
    if (!c.label) return PyRef::borrow(Py_None);
    return text(*c.label);
  }
  [[nodiscard]] Result<PyRef> operator()(const Judgment::Score& s) const {
    return checked(PyFloat_FromDouble(s.level));
  }
  [[nodiscard]] Result<PyRef> operator()(const Judgment::Tags& t) const {
    // The list is sized up front and each label's str is placed at its own index; the first failed
    // conversion returns that error.
    Result<PyRef> list = checked(PyList_New(static_cast<Py_ssize_t>(t.labels.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < t.labels.size(); ++i) {
      Result<PyRef> label = text(t.labels[i]);
      if (!label) return label;
      // PyList_SetItem takes the reference over.
      PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), label->release());
    }
    return list;
  }
};

}  // namespace

Result<PyRef> judgment(const Judgment& judged) { return std::visit(Build{}, judged.value); }

}  // namespace velquorin::py::engine
