// Settings keywords and the per-call batch and context checks;
// handle/settings.h gives the contract.
#include "handle/settings.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/text.h"
#include "diagnostics/host.h"
#include "input/host_error.h"
#include "input/input.h"
#include "lib/made.h"
#include "public/settings.h"

namespace velquorin::py::engine::settings {
namespace {

using input::refuse;

// Each refusal below uses one of these sentences as its whole message.
constexpr std::string_view kBatch = "batch is 'max' or a whole number of 1 or more";
constexpr std::string_view kContext = "context is nonblank text";
constexpr std::string_view kCache =
    "cache is a folder path, False for no cache, or True for the default folder";
// The builder refuses a timeout past this many seconds with its own
// sentence; a larger number is handed over as one second more, so that the
// conversion to nanoseconds cannot wrap into a short timeout that passes.
constexpr std::int64_t kLongestSeconds = 86400;

// A null pointer means the keyword was not passed at all. None is treated the same way, as not
// set.
bool absent(PyObject* value) noexcept { return value == nullptr || value == Py_None; }

// The UTF-8 text of a str at depth 0, or the encoding error.
[[nodiscard]] Result<std::string> utf8(PyObject* text) {
  Py_ssize_t size = 0;
  // The size is taken as well as the pointer, so a text with embedded NUL characters is copied
  // whole.
  const char* data = diagnostics::host::call([&] { return PyUnicode_AsUTF8AndSize(text, &size); });
  if (data == nullptr) return fetched();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// None gives no setting, "max" gives the maximum, and a whole number of one or more gives that
// count. For example, 0 is refused and 3 becomes of_count(3).
Result<std::optional<core::batch::Setting>> batch(PyObject* value) {
  using Batch = std::optional<core::batch::Setting>;
  if (absent(value)) return Batch();
  // Checked before the number path, because a Python bool is also an int and would otherwise pass
  // as 0 or 1.
  if (PyBool_Check(value)) return refuse(kBatch);
  if (PyUnicode_Check(value)) {
    // A str that is not Unicode text keeps the interpreter's own error.
    return then(utf8(value), [](const std::string& text) -> Result<Batch> {
      if (text == "max") return core::batch::Setting::max();
      return refuse(kBatch);
    });
  }
  Result<std::int64_t> count = input::whole(value, kBatch);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count < 1) return refuse(kBatch);
  return core::batch::Setting::of_count(static_cast<std::uint64_t>(*count));
}

// None gives no context. A str that cannot be encoded keeps the interpreter's error, wrapped with
// kContext. A text that core::text::is_blank judges blank is refused.
Result<std::optional<std::string>> context(PyObject* value) {
  if (absent(value)) return std::optional<std::string>();
  if (!PyUnicode_Check(value)) return refuse(kContext);
  Result<std::string> text = utf8(value);
  if (!text) return input::host_error(std::move(text.error()), kContext);
  if (core::text::is_blank(*text)) return refuse(kContext);
  return std::optional(std::move(*text));
}

Result<std::uint64_t> total(PyObject* value, std::string_view message) {
  // PyLong_Check accepts bools, so True and False are turned away first.
  if (PyBool_Check(value) || !PyLong_Check(value)) return refuse(message);
  const unsigned long long count =
      diagnostics::host::call([&] { return PyLong_AsUnsignedLongLong(value); });
  // A result of all ones is also a valid count, so only a pending Python error marks a failure,
  // such as a negative value or one past 64 bits.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return input::host_error(PyError::fetch(), message);
  }
  return count;
}

Result<std::uint32_t> setting(PyObject* value, std::string_view message) {
  Result<std::int64_t> number = input::whole(value, message);
  if (!number) return std::unexpected(std::move(number.error()));
  // The range runs from 0 to 4294967295. For example, -1 and 4294967296 are both refused with
  // `message`.
  if (*number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) return refuse(message);
  return static_cast<std::uint32_t>(*number);
}

Result<std::string> folder_path(PyObject* value, std::string_view message) {
  Result<std::string> path = diagnostics::host::path(value);
  if (!path) return input::host_error(std::move(path.error()), message);
  return path;
}

// Starts from the environment and applies each given setting in a fixed order. Setters that can
// refuse go through `stepped` and update `done`; the rest (the request total, retries, cache on or
// off, batch) change `b` directly. Once `done` fails, every later step is skipped.
Result<public_::engine::Engine> Settings::build(PyObject* cache) const {
  using public_::settings::EngineBuilder;
  auto started = EngineBuilder::from_env();
  if (!started) return std::unexpected(raised(started.error()));
  EngineBuilder b = std::move(*started);
  // Each step in its fixed order; the first refusal ends the build.
  const auto step = [&](auto setter) { return stepped(b, setter); };
  using B = EngineBuilder;
  Result<void> done;
  if (done && base_url) done = step([&](B x) { return std::move(x).base_url(*base_url); });
  if (done && model) done = step([&](B x) { return std::move(x).model(*model); });
  if (done && max_requests) {
    done = step([&](B x) {
      return std::move(x).max_requests(static_cast<std::uint64_t>(*max_requests));
    });
  }
  if (done && max_requests_total) b.set_max_requests_total(*max_requests_total);
  if (done && max_request_bytes) {
    done = step([&](B x) {
      return std::move(x).max_request_bytes(static_cast<std::uint64_t>(*max_request_bytes));
    });
  }
  if (done && timeout) {
    done = step([&](B x) {
      // For example, 30 stays 30 seconds, while 10^12 is handed over as 86401 and refused by the
      // builder with its own sentence.
      return std::move(x).timeout(std::chrono::seconds(std::min(*timeout, kLongestSeconds + 1)));
    });
  }
  if (done && max_retries) b.set_max_retries(*max_retries);
  if (done && record) done = step([&](B x) { return std::move(x).record(*record); });
  if (done && replay) done = step([&](B x) { return std::move(x).replay(*replay); });
  if (done && profile) done = step([&](B x) { return std::move(x).profile(std::filesystem::path(*profile)); });
  // True selects the default folder and False no cache. Anything else must be a path, and a path
  // that cannot be read ends the build at once with kCache.
  if (done && !absent(cache)) {
    if (cache == Py_True) {
      b = std::move(b).default_cache();
    } else if (cache == Py_False) {
      b = std::move(b).no_cache();
    } else {
      Result<std::string> folder = diagnostics::host::path(cache);
      if (!folder) return input::host_error(std::move(folder.error()), kCache);
      done = step([&](B x) { return std::move(x).cache_at(*folder); });
    }
  }
  if (done && throttle) done = step([&](B x) { return std::move(x).throttle(*throttle); });
  if (done && batch) b = std::move(b).batch(*batch);
  // The first refusal is returned before any build is tried.
  if (!done) return std::unexpected(std::move(done.error()));
  auto built = std::move(b).build();
  if (!built) return std::unexpected(raised(built.error()));
  return std::move(*built);
}

}  // namespace velquorin::py::engine::settings
