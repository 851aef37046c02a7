// `_Arrow`: an answer column or a frame handed to pandas, polars or pyarrow
// once, through the Arrow PyCapsule interface. A column is taken with
// __arrow_c_array__ (capsules "arrow_schema" and "arrow_array") or
// __arrow_c_stream__ (a stream of one batch); a frame only with
// __arrow_c_stream__. The capsules' structures stay valid until their
// consumer releases them, on any thread, long after the object is gone.
//
// The object belongs to the thread that made it: a call from another
// thread, or a call while another call is under way, is refused. It may die
// on any thread; its content is then dropped there (every part of an
// `Output` may be dropped on any thread). Everything here needs the
// interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <thread>

#include "arrow/write.h"
#include "lib/error.h"
#include "lib/pyref.h"

namespace velquorin::py::arrow::write {

class Arrow {
 public:
  explicit Arrow(Output output) noexcept : content_(std::move(output)) {}

  // A new `_Arrow` holding `output`, bound to the calling thread.
  [[nodiscard]] static Result<PyRef> make(Output output);

  // The class, made once per process (the row of the module's namespace).
  [[nodiscard]] static Result<PyRef> type();

  // Called by the methods: the content, taken; RuntimeError off the owner's
  // thread or while in use; UsageError once taken, or for a frame asked
  // for an array (the frame stays).
  std::optional<Output>& content() noexcept { return content_; }
  std::thread::id owner() const noexcept { return owner_; }
  bool busy = false;

 private:
  std::optional<Output> content_;  // empty once taken
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace velquorin::py::arrow::write

namespace velquorin::py::arrow::out {

// A capsule "arrow_array_stream" over `schema` and `batches`, or the
// interpreter's error (the stream, and with it every batch, then dropped).
[[nodiscard]] Result<PyRef> export_stream(write::SchemaNode schema,
                                          std::vector<write::ArrayNode> batches);

}  // namespace velquorin::py::arrow::out
