// The settings keywords of _Engine(...) and the per-call `batch` and
// `context` checks that every call shares: each turns one Python object
// into a core value or gives the UsageError of the keyword's own sentence.
// All of them need the interpreter lock and run inside the entry guard.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/batch.h"
#include "lib/error.h"
#include "public/engine.h"

namespace velquorin::py::engine::settings {

// None (or null): nothing; "max" exactly, or a whole number of 1 or more;
// anything else (a bool included) is "batch is 'max' or a whole number of
// 1 or more". A str that is not Unicode text is the interpreter's own
// encoding error.
[[nodiscard]] Result<std::optional<core::batch::Setting>> batch(PyObject* value);

// None (or null): nothing; a str that is not empty or Unicode white space,
// whole and untrimmed; anything else is "context is nonblank text".
[[nodiscard]] Result<std::optional<std::string>> context(PyObject* value);

// An int (not a bool) from 0 to 2^64 - 1; else `message`.
[[nodiscard]] Result<std::uint64_t> total(PyObject* value, std::string_view message);

// A whole number from 0 below 2^32; else `message`.
[[nodiscard]] Result<std::uint32_t> setting(PyObject* value, std::string_view message);

// A str, or an object whose os.fspath gives a str, encoded with the
// file-system encoding; else `message` (bytes included).
[[nodiscard]] Result<std::string> folder_path(PyObject* value, std::string_view message);

// The converted constructor keywords; each absent when not given.
struct Settings {
  std::optional<std::string_view> base_url;
  std::optional<std::string_view> model;
  std::optional<std::uint8_t> throttle;
  std::optional<core::batch::Setting> batch;
  std::optional<std::int64_t> max_requests;
  std::optional<std::uint64_t> max_requests_total;
  std::optional<std::int64_t> max_request_bytes;
  std::optional<std::int64_t> timeout;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::string> record;
  std::optional<std::string> replay;
  std::optional<std::string> profile;

  // The engine from the configuration file, the environment and these
  // settings, with `cache` (null or None: not given) applied after
  // `profile`. Every refusal is the exception of its public kind.
  [[nodiscard]] Result<public_::engine::Engine> build(PyObject* cache) const;
};

}  // namespace velquorin::py::engine::settings
