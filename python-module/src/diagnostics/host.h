// The calls the input checks make into the interpreter. Each runs at
// diagnostic depth 0 (the process's fault hook then treats a fault inside
// Python code, such as a generator or a __module__ property, as the host's
// own and reports it) and puts the thread's depth back on every way out.
// References the checks hold are HostOwned, dropped at depth 0 as well.
// Everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "diagnostics/host_owned.h"
#include "engine/workers.h"
#include "lib/error.h"

namespace velquorin::py::diagnostics::host {

using diagnostics::HostOwned;

// One call into the interpreter at depth 0.
template <class F>
decltype(auto) call(F&& f) {
  return ::velquorin::engine::workers::with_host_diagnostics(std::forward<F>(f));
}

// A new reference from one C API call at depth 0, held as HostOwned, or the
// error the call set.
template <class F>
[[nodiscard]] Result<HostOwned> owned(F&& f) {
  PyObject* made = call(std::forward<F>(f));
  if (made == nullptr) return fetched();
  return HostOwned(PyRef::steal(made));
}

// Drops the interpreter's current error, which a fixed sentence replaces.
void discard_error();

// `object` as a file-system path: a str, or an object whose os.fspath
// gives a str, encoded with the file-system encoding; bytes and every other
// object are a TypeError.
[[nodiscard]] Result<std::string> path(PyObject* object);

// The item under the text key `key` of a dict: absent (an empty HostOwned)
// or the lookup's error.
[[nodiscard]] Result<HostOwned> dict_item(PyObject* dict, std::string_view key);

// Whether `object` has the attribute; a failing lookup (other than by
// AttributeError) is its error.
[[nodiscard]] Result<bool> has_arrow_stream(PyObject* object);
[[nodiscard]] Result<bool> has_arrow_array(PyObject* object);

// Whether `object` has the attribute; a failing lookup counts as absent.
bool has_attribute_quietly(PyObject* object, const char* name);

// str() of the class's __module__, as UTF-8 text, or the error of either
// step.
[[nodiscard]] Result<std::string> module_text(PyObject* type);

}  // namespace velquorin::py::diagnostics::host
