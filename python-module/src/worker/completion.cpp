// The receipt classes. `result` waits in slices of at most 40 ms with the
// interpreter lock released; the receipt lock is taken only after the
// interpreter lock is let go and released before it is taken back, and no
// Python object is made while the receipt lock is held (the conversions run
// Python code, during which another thread holding the interpreter lock
// could wait for the receipt lock).
#include "worker/completion.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "args/args.h"
#include "diagnostics/guard.h"
#include "engine/process.h"
#include "engine/workers.h"
#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/exceptions.h"
#include "lib/frozen.h"
#include "lib/made.h"
#include "worker/slice.h"

namespace velquorin::py::worker {
namespace {

using ::velquorin::engine::workers::with_host_diagnostics;
using Clock = std::chrono::steady_clock;

using Held = std::shared_ptr<ReceiptState>;

// A Completion's six values, made once.
struct Values {
  PyRef outcome;
  PyRef facts;
  PyRef details;
  PyRef kind;
  PyRef message;
  PyRef retryable;
};

constexpr std::string_view kTimeout = "completion timeout is a finite number of seconds of 0 or more";
constexpr std::string_view kOtherProcess = "this receipt belongs to the process that made it";

lib::Cell receipt_cell;
lib::Cell completion_cell;
extern PyType_Spec completion_spec;

[[nodiscard]] PyError bad_timeout() { return raise(Kind::Usage, kTimeout, false); }

// The deadline of `timeout`: none for None (and for a finite time the clock
// cannot add to now, which waits as long as no limit would); a bool, a
// value that float() of a number refuses, a negative, NaN or infinite value
// and 2^64 s or more are refused.
[[nodiscard]] Result<std::optional<Clock::time_point>> deadline_of(PyObject* timeout) {
  if (timeout == nullptr || timeout == Py_None) return std::nullopt;
  if (PyBool_Check(timeout)) return std::unexpected(bad_timeout());
  const double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred()) {
    with_host_diagnostics([] { PyErr_Clear(); });
    return std::unexpected(bad_timeout());
  }
  if (std::isnan(seconds) || seconds < 0 || std::isinf(seconds) || seconds >= 0x1p64) {
    return std::unexpected(bad_timeout());
  }
  // Checked in double before any conversion: a double past 2^63
  // nanoseconds has no integer form.
  const double nanos = std::nearbyint(seconds * 1e9);
  if (nanos >= 0x1p63) return std::nullopt;
  const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
  const Clock::time_point now = Clock::now();
  if (now.time_since_epoch() > Clock::duration::max() - wait) return std::nullopt;
  return now + wait;
}

// One slice's sleep: the interpreter lock is let go first and taken back
// last, through an explicit call (a thread the interpreter ends at exit
// unwinds from here).
std::optional<Terminal> sleep_slice(const ReceiptState& state, std::chrono::nanoseconds slice) {
  PyThreadState* saved = PyEval_SaveThread();
  std::optional<Terminal> record = state.wait_for(slice);
  PyEval_RestoreThread(saved);
  return record;
}

[[nodiscard]] Result<PyRef> optional_text(const std::optional<Failure>& failure, bool kind) {
  if (!failure) return PyRef::borrow(Py_None);
  return text(kind ? failure->kind : std::string_view(failure->message));
}

// The Completion of `record`, made with the receipt lock released.
[[nodiscard]] Result<PyRef> completion_of(const Terminal& record) {
  Values values;
  Result<PyRef> outcome = text(record.outcome);
  if (!outcome) return outcome;
  values.outcome = std::move(*outcome);
  if (record.facts) {
    Result<PyRef> facts = result::python_facts(*record.facts);
    if (!facts) return facts;
    values.facts = std::move(*facts);
  } else {
    values.facts = PyRef::borrow(Py_None);
  }
  if (record.details) {
    Result<PyRef> details = result::python_details(*record.details);
    if (!details) return details;
    values.details = std::move(*details);
  } else {
    values.details = PyRef::borrow(Py_None);
  }
  Result<PyRef> kind = optional_text(record.failure, true);
  if (!kind) return kind;
  values.kind = std::move(*kind);
  Result<PyRef> message = optional_text(record.failure, false);
  if (!message) return message;
  values.message = std::move(*message);
  values.retryable = record.failure ? PyRef::steal(PyBool_FromLong(record.failure->retryable ? 1 : 0))
                                    : PyRef::borrow(Py_None);
  return then(lib::type_of(completion_cell, completion_spec),
              [&](PyTypeObject* type) { return lib::box<Values>(type, std::move(values)); });
}

[[nodiscard]] Result<PyRef> waited(const Held& state, PyObject* timeout) {
  Result<std::optional<Clock::time_point>> deadline = deadline_of(timeout);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  std::optional<Terminal> record = state->record();
  // In a child of fork() the call's thread is not there to store a record:
  // waiting would never end.
  if (!record && state->owner() != ::velquorin::engine::process::current()) {
    return std::unexpected(PyError::of(PyExc_RuntimeError, kOtherProcess));
  }
  while (!record) {
    std::chrono::nanoseconds slice = kWaitSlice;
    if (*deadline) {
      const Clock::time_point now = Clock::now();
      if (now >= **deadline) {
        return std::unexpected(PyError::of(PyExc_TimeoutError, "the call has not completed"));
      }
      slice = std::min<std::chrono::nanoseconds>(**deadline - now, kWaitSlice);
    }
    record = sleep_slice(*state, slice);
    if (record) break;
    // A receipt only observes: an interrupt stays what it is.
    if (with_host_diagnostics([] { return PyErr_CheckSignals(); }) < 0) return fetched();
  }
  return completion_of(*record);
}

PyObject* receipt_result(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"timeout", nullptr};
  PyObject* timeout = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:result", const_cast<char**>(names),
                                   &timeout)) {
    return nullptr;
  }
  Held state = lib::unbox<Held>(self);
  return entry([&] { return waited(state, timeout); });
}

PyObject* receipt_done(PyObject* self, void*) {
  return PyBool_FromLong(lib::unbox<Held>(self)->done() ? 1 : 0);
}

PyMethodDef receipt_methods[] = {
    {"result", args::method(receipt_result), METH_VARARGS | METH_KEYWORDS,
     "result($self, timeout=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef receipt_getters[] = {
    {"done", &receipt_done, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot receipt_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&lib::dealloc<Held>)},
    {Py_tp_methods, receipt_methods},
    {Py_tp_getset, receipt_getters},
    {0, nullptr},
};

PyType_Spec receipt_spec = {"velquorin._velquorin.CompletionReceipt", sizeof(lib::Boxed<Held>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, receipt_slots};

template <PyRef Values::*kField>
PyObject* value_getter(PyObject* self, void*) {
  return Py_NewRef((lib::unbox<Values>(self).*kField).get());
}

PyGetSetDef completion_getters[] = {
    {"outcome", &value_getter<&Values::outcome>, nullptr, nullptr, nullptr},
    {"facts", &value_getter<&Values::facts>, nullptr, nullptr, nullptr},
    {"details", &value_getter<&Values::details>, nullptr, nullptr, nullptr},
    {"kind", &value_getter<&Values::kind>, nullptr, nullptr, nullptr},
    {"message", &value_getter<&Values::message>, nullptr, nullptr, nullptr},
    {"retryable", &value_getter<&Values::retryable>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot completion_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&lib::dealloc<Values>)},
    {Py_tp_getset, completion_getters},
    {0, nullptr},
};

PyType_Spec completion_spec = {"velquorin._velquorin.Completion", sizeof(lib::Boxed<Values>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               completion_slots};

}  // namespace

Result<PyRef> receipt_class() { return lib::type_object(receipt_cell, receipt_spec); }

Result<PyRef> completion_class() { return lib::type_object(completion_cell, completion_spec); }

Result<PyRef> completion_receipt(std::shared_ptr<ReceiptState> state) {
  return then(lib::type_of(receipt_cell, receipt_spec),
              [&](PyTypeObject* type) { return lib::box<Held>(type, std::move(state)); });
}

}  // namespace velquorin::py::worker
