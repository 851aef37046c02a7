// The steps every call method of the module takes, in one fixed order:
// parse the arguments; check their classes (the method's own, then `token`,
// then `tally`); inside the guard the method's own checks, the controls,
// the call runner (worker/run.h) and the conversion of what it completes.
// A method gives only what is its own: its parameters, its class checks,
// its checks and operation, and its conversion. The first refusal is raised
// and nothing has been sent. Everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "args/args.h"
#include "call/tally.h"
#include "diagnostics/guard.h"
#include "input/input.h"
#include "lib/error.h"
#include "public/error.h"
#include "public/options.h"
#include "public/results/tally.h"
#include "worker/run.h"
#include "worker/token.h"

namespace velquorin::py::call {

// The borrowed arguments of a call method, in the order of its parameter
// names; a slot past what the format parses stays null.
template <std::size_t N>
using Arguments = std::array<PyObject*, N>;

// What a method's own checks make ready: the work for the call runner, or
// the finished value of a method that hands the call on whole (the column
// path of ask and many) and so runs nothing here.
template <class T, class E = public_::error::Error>
using Planned = std::variant<PyRef, worker::Operation<T, E>>;

// A call's deadline, token and tally as steps checked them. The controls
// (input::controls) are made once, at the first ask: a method whose
// controls come before its own checks (the frame functions) asks first;
// otherwise steps asks after the method's checks. A refusal there ends the
// call, so a method that asks gives it back as it is.
class Run {
 public:
  Run(PyObject* deadline, std::optional<public_::options::CancelToken> token,
      std::optional<public_::results::tally::Tally> tally)
      : deadline_(deadline), token_(std::move(token)), tally_(std::move(tally)) {}

  [[nodiscard]] Result<const input::Controls*> controls() {
    if (!controls_) {
      Result<input::Controls> made = input::controls(deadline_, std::move(token_));
      if (!made) return std::unexpected(std::move(made.error()));
      controls_.emplace(std::move(*made));
    }
    return &*controls_;
  }

  // For a method that hands the call on whole, before any controls():
  // the deadline as given, and the token and tally, taken.
  [[nodiscard]] PyObject* deadline() const { return deadline_; }
  [[nodiscard]] std::optional<public_::options::CancelToken> take_token() {
    return std::move(token_);
  }
  [[nodiscard]] std::optional<public_::results::tally::Tally> take_tally() {
    return std::move(tally_);
  }

 private:
  PyObject* deadline_;
  std::optional<public_::options::CancelToken> token_;
  std::optional<public_::results::tally::Tally> tally_;
  std::optional<input::Controls> controls_;
};

// A class check's find: `found`, what the check of `value` gave (null for
// another class), or the TypeError naming `parameter` of `function`.
template <class T>
[[nodiscard]] Result<const T*> held(const T* found, PyObject* value, const char* function,
                                    const char* parameter, const char* expected) {
  if (found == nullptr) {
    return std::unexpected(args::wrong_type(value, function, parameter, expected));
  }
  return found;
}

namespace detail {

template <std::size_t N, std::size_t... I>
[[nodiscard]] bool parsed(PyObject* args, PyObject* kwargs, const char* format,
                          const char* const* names, Arguments<N>& a, std::index_sequence<I...>) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names),
                                     &a[I]...) != 0;
}

// The argument under parameter `name`, or null when the method has none.
template <std::size_t N>
[[nodiscard]] PyObject* named(const char* const* names, const Arguments<N>& a,
                              std::string_view name) {
  for (std::size_t i = 0; i < N && names[i] != nullptr; ++i) {
    if (names[i] == name) return a[i];
  }
  return nullptr;
}

// The shared flag of a `token` argument (a CancelToken or None), or the
// TypeError naming it.
[[nodiscard]] inline Result<std::optional<public_::options::CancelToken>> token_arg(
    PyObject* value, const char* function) {
  if (value == Py_None) return std::optional<public_::options::CancelToken>();
  std::optional<public_::options::CancelToken> token = worker::token_of(value);
  if (!token) {
    return std::unexpected(args::wrong_type(value, function, "token", "CancelToken or None"));
  }
  return token;
}

// The shared tally of a `tally` argument (a Tally, None or left out), or
// the TypeError naming it.
[[nodiscard]] inline Result<std::optional<public_::results::tally::Tally>> tally_arg(
    PyObject* value, const char* function) {
  if (value == nullptr || value == Py_None) return std::optional<public_::results::tally::Tally>();
  std::optional<public_::results::tally::Tally> tally = tally::tally_of(value);
  if (!tally) return std::unexpected(args::wrong_type(value, function, "tally", "Tally or None"));
  return tally;
}

}  // namespace detail

// Runs one call method (see the top of this file). `format` is the
// parser's ("OOOO:recognize"; the function's name follows the colon) and
// `names` its null-ended parameter names, N slots at the most. Every call
// method names its controls `deadline` and `token` and the Tally it may
// take `tally`; steps finds them by those names.
//
// The method's parts, each given the arguments:
//   check(a) -> Result<Checked>: its class checks, on the Python thread
//     before the guard;
//   prepare(a, Checked&, Run&) -> Result<Planned<T, E>>: inside the guard,
//     its copies and checks in their order, and its operation;
//   convert(result::Completed<T>, const Checked&) -> Result<PyRef>: the
//     Call of what the runner completed.
// The run adds to the call's tally, if it took one. Every part runs with the
// interpreter lock held; only the runner's waits release it. Checked and
// the operation stay on the stack across the run, so neither may hold a
// Python reference (worker/run.h): borrowed pointers and copies only.
template <std::size_t N, class Check, class Prepare, class Convert>
PyObject* steps(PyObject* args, PyObject* kwargs, const char* format, const char* const* names,
                Check&& check, Prepare&& prepare, Convert&& convert) {
  Arguments<N> a{};
  if (!detail::parsed<N>(args, kwargs, format, names, a, std::make_index_sequence<N>())) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    const char* function = std::strchr(format, ':') + 1;
    auto checked = check(std::as_const(a));
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto token = detail::token_arg(detail::named<N>(names, a, "token"), function);
    if (!token) return std::unexpected(std::move(token.error()));
    auto tally = detail::tally_arg(detail::named<N>(names, a, "tally"), function);
    if (!tally) return std::unexpected(std::move(tally.error()));
    return guard([&]() -> Result<PyRef> {
      Run run(detail::named<N>(names, a, "deadline"), std::move(*token), std::move(*tally));
      auto planned = prepare(std::as_const(a), *checked, run);
      if (!planned) return std::unexpected(std::move(planned.error()));
      auto* operation = std::get_if<1>(&*planned);
      if (operation == nullptr) return std::move(std::get<PyRef>(*planned));
      Result<const input::Controls*> controls = run.controls();
      if (!controls) return std::unexpected(std::move(controls.error()));
      auto completed = worker::run_tallied(**controls, run.take_tally(), std::move(*operation));
      if (!completed) return std::unexpected(std::move(completed.error()));
      return convert(std::move(*completed), std::as_const(*checked));
    });
  });
}

}  // namespace velquorin::py::call
