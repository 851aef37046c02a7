// Arrow data taken over from a producer: the memory checks that precede
// every read of a foreign pointer, and `Imported`, the owner of the
// structures one import moved out of the producer's capsules, which calls
// each release callback exactly once.
//
// Nothing here touches a Python object except `Imported::column` and
// `Imported::stream`, which are defined in the module (arrow/host/); the
// rest is built without the interpreter, so that the sanitizer builds test it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/abi.h"

typedef struct _object PyObject;

namespace velquorin::py {
class PyError;  // lib/error.h: a Python exception held as a value
}

namespace velquorin::py::arrow::ffi {

// True when every page from `first` through `last` (inclusive addresses) is
// mapped. A range too large to test, or one that wraps, counts as unmapped;
// the test never aborts. Mapped is not readable: a PROT_NONE page passes, so
// the readers only ever read bytes inside a range a producer declared.
bool mapped(std::uintptr_t first, std::uintptr_t last) noexcept;

// A borrowed view of `length` bytes at `data` once `mapped` accepts them; an
// empty view for a zero length whatever the pointer; nothing for a null
// pointer, a length above the largest signed 64-bit value or a range past
// the end of the address space.
std::optional<std::string_view> bytes(const void* data, std::uint64_t length) noexcept;

// The same range, copied into memory of our own.
std::optional<std::string> copied(const void* data, std::uint64_t length);

// How many mincore calls `mapped` has made in this process; the reading
// tests check that a column costs one test per buffer, not one per row.
std::uint64_t mincore_calls() noexcept;

// The refusal of an import that the producer's own structures cause.
struct [[nodiscard]] ImportError {
  enum class Kind {
    SchemaReleased,  // an array capsule's schema arrived released
    ArrayReleased,   // an array capsule's array arrived released
    StreamReleased,  // a stream capsule's stream arrived released
    NoSchema,        // get_schema missing, failing, or leaving it released
    MidColumn,       // get_next missing or failing
  };
  Kind kind;
  // NoSchema and MidColumn: the producer's text, or the fallback sentence.
  std::string text;

  std::string message() const;
};

// What one import took over: the arrays (a stream's batches in order, or the
// one array of an array capsule), the stream structure of a stream import,
// the schema, and whether the drop goes through the exit gate.
//
// Invariants: the producer's own structures were marked released when they
// were moved here, so this object alone releases them; every kept array has
// its release callback. Rows read from the arrays borrow the producer's
// buffers and are valid until this object is released.
//
// Dropping releases everything still held, once, in the order arrays,
// schema, stream: a gated import through `gate::release`, which attaches to
// the interpreter and skips the release once the gate has closed; an
// ungated (frame) import directly on the dropping thread, also skipped once
// the gate has closed. Nothing may drop it while holding a lock that a
// thread holding the interpreter lock could wait for.
//
// Thread safety: one thread at a time; it may be dropped on any thread.
class Imported {
 public:
  Imported() = default;
  Imported(Imported&& other) noexcept;
  Imported& operator=(Imported&&) = delete;
  Imported(const Imported&) = delete;
  ~Imported();

  // Defined in the module (arrow/host/import.cpp), since they call into the
  // interpreter; the interpreter lock is held. `column`: the stream of
  // __arrow_c_stream__() when the object has that attribute (a stream wins),
  // else the schema and array of __arrow_c_array__(); gated. `stream`:
  // __arrow_c_stream__() driven to its end. The Python error on failure: the
  // producer's own exceptions unchanged, TypeError or ValueError for a result
  // of the wrong shape, UsageError for a refused or failing stream (whose
  // import has then released everything it took).
  [[nodiscard]] static std::expected<Imported, PyError> column(PyObject* object);
  [[nodiscard]] static std::expected<Imported, PyError> stream(PyObject* object, bool gated);

  // Moves an array capsule's structures in (the producer's copies are then
  // marked released). A released schema or array is refused before any of
  // its fields is read, and nothing is moved.
  [[nodiscard]] static std::expected<Imported, ImportError> take(ArrowSchema* schema,
                                                                 ArrowArray* array);
  // Moves a stream structure in; no arrays, an all-zero schema until
  // `drain` fills it. A released stream is refused and nothing is moved.
  [[nodiscard]] static std::expected<Imported, ImportError> take(ArrowArrayStream* stream,
                                                                 bool gated);

  // Drives a taken stream: get_schema, then get_next until the stream ends.
  // A failure gives the producer's text (read before anything is released)
  // or the fallback; what was taken stays here for the drop to release.
  // Calls producer code: the caller decides whether it holds the
  // interpreter lock meanwhile.
  [[nodiscard]] std::expected<void, ImportError> drain();

  // Calls every release callback still set, arrays, schema, stream, each at
  // diagnostic depth 0, then forgets the copies, so that a later drop finds
  // nothing to release. The callbacks themselves mark each structure
  // released; nothing here clears one.
  void release_all() noexcept;

  // Forgets everything without releasing it: for a thread that the
  // interpreter ends at exit, which must not run foreign code any more.
  void leak() noexcept;

  const std::vector<ArrowArray>& arrays() const noexcept { return arrays_; }
  const ArrowSchema& schema() const noexcept { return schema_; }
  bool gated() const noexcept { return gated_; }
  bool has_stream() const noexcept { return stream_.has_value(); }
  // Whether any release callback is still held.
  bool holds() const noexcept;

 private:
  std::vector<ArrowArray> arrays_;
  std::optional<ArrowArrayStream> stream_;
  ArrowSchema schema_{};
  bool gated_ = false;
};

// The producer's error text for the stream's last failed call: the answer of
// get_last_error when it is valid UTF-8 within the bounds of `read::c_text`,
// else `fallback` (never the two joined). Call it only after a non-zero
// return of get_schema or get_next, as the stream interface requires.
std::string last_error(ArrowArrayStream& stream, std::string_view fallback);

}  // namespace velquorin::py::arrow::ffi
