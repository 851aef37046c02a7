// The memory checks and the release logic of an import; no Python here.
#include "arrow/ffi.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "arrow/gate.h"
#include "arrow/read.h"
#include "core/utf8.h"
#include "engine/workers.h"

namespace velquorin::py::arrow::ffi {
namespace {

using ::velquorin::engine::workers::DiagnosticDepth;

// Counted with relaxed order: it is a tally read back by `mincore_calls`, never used to order
// other memory.
std::atomic<std::uint64_t> MINCORE_CALLS{0};

// Pages handed to one mincore call: the residency vector stays at 1 MiB, and
// a huge range fails at its first unmapped chunk instead of asking for a
// vector of one byte per page of the whole range.
constexpr std::uint64_t kPagesPerCall = std::uint64_t{1} << 20;
// Residency bytes kept on the stack for the common short range.
constexpr std::uint64_t kStackPages = 64;

// Fallbacks for when the producer's own error text is missing, unreadable or may not be asked for.
constexpr std::string_view kNoSchema = "the Arrow stream would not name its schema";
constexpr std::string_view kMidColumn = "the Arrow stream stopped mid-column";

}  // namespace

// Rounds `first` down to its page and asks mincore about each page through `last`, at most
// kPagesPerCall pages per call; any non-zero return makes the whole range unmapped. With 4096-byte
// pages, first 5000 and last 9000 give start 4096 and (9000 - 4096) / 4096 + 1 = 2 pages.
bool mapped(std::uintptr_t first, std::uintptr_t last) noexcept {
  if (last < first) return false;
  const int answer = getpagesize();
  // A negative page size falls back to 4096 and zero to 1, so the modulo and division below never
  // divide by zero.
  const std::uintptr_t page = answer < 0 ? 4096 : answer == 0 ? 1 : static_cast<std::uintptr_t>(answer);
  std::uintptr_t start = first - first % page;
  std::uint64_t pages = (last - start) / page + 1;

  unsigned char on_stack[kStackPages];
  std::unique_ptr<unsigned char[]> on_heap;
  unsigned char* residency = on_stack;
  // Above 64 pages, one heap buffer the size of one chunk serves every call; a failed nothrow
  // allocation answers unmapped instead of throwing.
  if (pages > kStackPages) {
    on_heap.reset(new (std::nothrow) unsigned char[std::min(pages, kPagesPerCall)]);
    if (!on_heap) return false;
    residency = on_heap.get();
  }
  while (pages > 0) {
    const std::uint64_t n = std::min(pages, kPagesPerCall);
    MINCORE_CALLS.fetch_add(1, std::memory_order_relaxed);
    if (mincore(reinterpret_cast<void*>(start), n * page, residency) != 0) return false;
    pages -= n;
    start += n * page;  // may wrap only when no page is left
  }
  return true;
}

// A zero length is accepted before the pointer is looked at. A wrapping end shows as `last <
// first`: first 2^64 - 4096 with length 8192 gives last 4095.
std::optional<std::string_view> bytes(const void* data, std::uint64_t length) noexcept {
  if (length == 0) return std::string_view();
  if (data == nullptr || length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t last = first + (length - 1);
  if (last < first) return std::nullopt;
  if (!mapped(first, last)) return std::nullopt;
  return std::string_view(static_cast<const char*>(data), length);
}

std::optional<std::string> copied(const void* data, std::uint64_t length) {
  const std::optional<std::string_view> range = bytes(data, length);
  if (!range) return std::nullopt;
  return std::string(*range);
}

std::uint64_t mincore_calls() noexcept { return MINCORE_CALLS.load(std::memory_order_relaxed); }

// NoSchema and MidColumn carry the text `drain` chose, either the producer's words or a fallback;
// the other kinds have fixed sentences.
std::string ImportError::message() const {
  switch (kind) {
    case Kind::SchemaReleased:
      return "the Arrow schema was already released";
    case Kind::ArrayReleased:
      return "the Arrow array was already released";
    case Kind::StreamReleased:
      return "the Arrow stream was already released";
    case Kind::NoSchema:
    case Kind::MidColumn:
      return text;
  }
  std::unreachable();
}

// Clearing the source's arrays, stream and schema release leaves its holds() false, so its
// destructor releases nothing.
Imported::Imported(Imported&& other) noexcept
    : arrays_(std::move(other.arrays_)),
      stream_(std::exchange(other.stream_, std::nullopt)),
      schema_(other.schema_),
      gated_(other.gated_) {
  other.arrays_.clear();
  other.schema_.release = nullptr;
}

Imported::~Imported() {
  // An import holding nothing, such as a moved-from one, never enters the gate's in-flight count.
  if (!holds()) return;
  if (gated_) {
    gate::release(*this);
  } else {
    gate::release_ungated(*this);
  }
}

bool Imported::holds() const noexcept {
  return !arrays_.empty() || schema_.release != nullptr || (stream_ && stream_->release != nullptr);
}

// Both structures are checked before either is touched, so a refusal moves nothing. The reserve
// precedes the moves, so a failed allocation throws while the producer still owns everything.
std::expected<Imported, ImportError> Imported::take(ArrowSchema* schema, ArrowArray* array) {
  // The release callback is the one field a released structure still
  // promises; nothing else of it is read.
  if (schema == nullptr || schema->release == nullptr) {
    return std::unexpected(ImportError{ImportError::Kind::SchemaReleased, {}});
  }
  if (array == nullptr || array->release == nullptr) {
    return std::unexpected(ImportError{ImportError::Kind::ArrayReleased, {}});
  }
  Imported imported;
  imported.gated_ = true;
  imported.arrays_.reserve(1);
  imported.schema_ = *schema;
  schema->release = nullptr;
  imported.arrays_.push_back(*array);
  array->release = nullptr;
  return imported;
}

// The schema stays all-zero and arrays_ empty until `drain`; `gated` picks the destructor's
// release path.
std::expected<Imported, ImportError> Imported::take(ArrowArrayStream* stream, bool gated) {
  if (stream == nullptr || stream->release == nullptr) {
    return std::unexpected(ImportError{ImportError::Kind::StreamReleased, {}});
  }
  Imported imported;
  imported.gated_ = gated;
  imported.stream_ = *stream;
  stream->release = nullptr;
  return imported;
}

// Requires a taken stream, since `stream_` is dereferenced unchecked. Each producer call runs in
// its own depth-0 scope, which restores the previous depth on exit. A failure reads the producer's
// text at once, and everything received stays here for the destructor.
std::expected<void, ImportError> Imported::drain() {
  ArrowArrayStream& stream = *stream_;
  if (stream.get_schema == nullptr) {
    return std::unexpected(ImportError{ImportError::Kind::NoSchema, std::string(kNoSchema)});
  }
  // Blanked first, so a failed get_schema that writes nothing leaves no callback for the drop.
  schema_ = ArrowSchema{};
  int status = 0;
  {
    DiagnosticDepth depth(0);
    status = stream.get_schema(&stream, &schema_);
  }
  if (status != 0) {
    return std::unexpected(ImportError{ImportError::Kind::NoSchema, last_error(stream, kNoSchema)});
  }
  // A success that left the schema released: the stream interface allows
  // get_last_error only after a failure, so the fallback stands alone.
  if (schema_.release == nullptr) {
    return std::unexpected(ImportError{ImportError::Kind::NoSchema, std::string(kNoSchema)});
  }
  while (true) {
    if (stream.get_next == nullptr) {
      return std::unexpected(ImportError{ImportError::Kind::MidColumn, std::string(kMidColumn)});
    }
    // Room first, so that a batch once received is never dropped unreleased.
    arrays_.reserve(arrays_.size() + 1);
    ArrowArray batch{};
    {
      DiagnosticDepth depth(0);
      status = stream.get_next(&stream, &batch);
    }
    if (status != 0) {
      return std::unexpected(ImportError{ImportError::Kind::MidColumn, last_error(stream, kMidColumn)});
    }
    // A batch returned still released marks the end; the batches before it are kept in arrival
    // order.
    if (batch.release == nullptr) return {};
    arrays_.push_back(batch);
  }
}

void Imported::release_all() noexcept {
  {
    DiagnosticDepth depth(0);
    for (ArrowArray& array : arrays_) {
      if (array.release != nullptr) array.release(&array);
    }
    if (schema_.release != nullptr) schema_.release(&schema_);
    if (stream_ && stream_->release != nullptr) stream_->release(&*stream_);
  }
  // The callbacks null only their own fields; `leak` also clears arrays_ and the stream copy,
  // which holds() would otherwise still see.
  leak();
}

void Imported::leak() noexcept {
  arrays_.clear();
  schema_ = ArrowSchema{};
  stream_.reset();
}

// `read::c_text` bounds the search for the NUL. A missing callback, a refused read, a null answer
// or bytes that are not UTF-8 all give `fallback`.
std::string last_error(ArrowArrayStream& stream, std::string_view fallback) {
  if (stream.get_last_error == nullptr) return std::string(fallback);
  const char* answer = nullptr;
  {
    DiagnosticDepth depth(0);
    answer = stream.get_last_error(&stream);
  }
  auto text = read::c_text(answer);
  if (!text || !*text || !core::utf8::is_valid(**text)) return std::string(fallback);
  return std::move(**text);
}

}  // namespace velquorin::py::arrow::ffi
