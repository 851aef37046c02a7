// Python arguments turned into core values before a call leaves the Python
// thread: record lists, single texts, given entities, the call's deadline
// and cancel token, whole numbers, and the tests that tell a column from a
// list. Every routine needs the interpreter lock and runs inside the entry
// guard; every refusal is a UsageError (retryable false) with a fixed
// sentence, an error of the interpreter while iterating passes through
// unchanged, and each call into the interpreter runs at diagnostic depth 0
// (diagnostics/host.h).
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "public/options.h"
#include "public/relate.h"

namespace velquorin::py::input {

// The top-level package of the object's class: the part of `__module__`
// before the first "." for the first class of its MRO, or "pandas" as soon
// as any class of the MRO comes from pandas. A failing read is the error.
[[nodiscard]] Result<std::string> top(PyObject* object);

// Refuses a pyarrow, pandas or polars object, and any object offering the
// Arrow or dataframe interchange attributes, with the "Pass
// column.to_list()" sentence; reads no item of it.
[[nodiscard]] Result<void> refuse_container(PyObject* object);

// The UTF-8 text of a str (or subclass); nothing (no error) when the object
// is not a str, for the caller to word; a lone surrogate is "<label> holds
// a lone surrogate, which is not Unicode text".
[[nodiscard]] Result<std::optional<std::string>> string(PyObject* object, std::string_view label);

// The records of a many-record call: a list, tuple or other iterable of
// str, in order.
[[nodiscard]] Result<std::vector<std::string>> texts(PyObject* records);

// One optional text per item of an iterable, None being an absent row.
[[nodiscard]] Result<std::vector<std::optional<std::string>>> listed_nullable(PyObject* items);

// Whether the object is a column: a _Pandas holder, a pandas object, or an
// object offering __arrow_c_stream__ or __arrow_c_array__.
[[nodiscard]] Result<bool> is_column(PyObject* object);

// Accepts a polars frame (a polars object with __arrow_c_stream__); refuses
// anything else as "<verb> with on= takes a Polars or pandas DataFrame; a
// list of str takes no on=".
[[nodiscard]] Result<void> polars_frame(PyObject* object, std::string_view verb);

// The entities `relate` is given: Entity, RecognizedEntity, a dict with
// name (or text) and kind, or a tuple of two str, in order; each becomes a
// checked public entity.
[[nodiscard]] Result<std::vector<public_::relate::Entity>> entities(PyObject* given);

// The text under `key` of entity `index`, a dict; nothing when the key is
// absent.
[[nodiscard]] Result<std::optional<std::string>> entity_field(PyObject* dict, std::string_view key,
                                                              std::size_t index);

// A call's deadline and cancel flag.
struct Controls {
  bool has_deadline = false;
  // Whole milliseconds; -1 stands for no deadline.
  std::int64_t deadline_ms = 0;
  // The CancelToken's own shared flag, not a copy of its state.
  std::optional<public_::options::CancelToken> token;
};

// `deadline` (null or None, or a whole number of milliseconds that is not a
// bool, checked against the public range) and the token of the call's
// CancelToken object, if one was given (a copy shares its flag).
[[nodiscard]] Result<Controls> controls(PyObject* deadline,
                                        std::optional<public_::options::CancelToken> token);

// An int (or subclass), not a bool, in the signed 64-bit range; anything
// else is the UsageError `message`.
[[nodiscard]] Result<std::int64_t> whole(PyObject* object, std::string_view message);

// The UsageError `message` (retryable false).
std::unexpected<PyError> refuse(std::string_view message);

// refuse_container's UsageError ("... Pass column.to_list()").
std::unexpected<PyError> refuse_column();

}  // namespace velquorin::py::input
