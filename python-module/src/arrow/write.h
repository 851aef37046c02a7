// The writing half of the module's Arrow support: answer cells turned into
// Arrow arrays held in memory of our own, and the two exportable results, a
// single column and a frame made of the input frame's own columns (aliased,
// never copied) followed by new answer columns.
//
// Every written field is nullable; a validity bitmap exists only when a
// column has a null row; text and list offsets are 32-bit, and a column they
// cannot name is refused rather than widened. Nothing here takes a lock or
// calls the interpreter: outputs are built on one thread and moved to
// another, and only the import handle is shared (its count is atomic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/abi.h"
#include "arrow/ffi.h"
#include "arrow/read.h"
#include "arrow/schema.h"
#include "core/answer.h"
#include "public/annotated.h"
#include "public/question.h"
#include "public/results.h"

namespace velquorin::py::arrow::write {

using schema::SchemaNode;

// One exported buffer: its own allocation, 64-byte aligned, zero-filled
// when made (unless made unfilled). A present buffer of zero bytes points
// at one static aligned address that nothing reads (the C data interface
// forbids a null pointer for a present buffer). Move-only; moving never
// moves the bytes.
class Buffer {
 public:
  explicit Buffer(std::size_t size);
  // A buffer whose bytes are left as allocated: its maker writes every one
  // before it is exported, which spares a column's build a second pass
  // over fresh pages.
  static Buffer unfilled(std::size_t size);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  ~Buffer();

  std::byte* data() noexcept;
  const std::byte* data() const noexcept;
  std::size_t size() const noexcept { return size_; }

 private:
  Buffer() = default;
  std::byte* bytes_ = nullptr;  // null for a zero-byte buffer
  std::size_t size_ = 0;
};

// The byte of a `Cells::Bool` row. Any byte but Null counts as present, and
// its lowest bit is the value.
enum class BoolCell : std::uint8_t { False = 0, True = 1, Null = 2 };

// The one conversion of an engine decision into a boolean cell (undecided
// is null).
BoolCell bool_cell(core::answer::Decision decision) noexcept;

// A failed question on one row: the failure kind word and its text.
struct FailureMarker {
  std::string kind;
  std::string cause;
  friend bool operator==(const FailureMarker&, const FailureMarker&) = default;
};

struct ArrayNode;

// An array node of our own: its buffers in the order the Arrow format fixes
// (an absent one is exported as a null pointer), its children, its rows and
// null rows. Its offset is 0 and it has no dictionary.
struct Owned {
  std::vector<std::optional<Buffer>> buffers;
  std::vector<ArrayNode> children;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
};

// A producer's array exported again: a handle on the import that owns it
// and a copy of its fields (release and private_data null). Its buffers,
// children and dictionary stay the producer's, valid while the import is.
struct Alias {
  std::shared_ptr<const ffi::Imported> import;
  ArrowArray fields{};
};

struct ArrayNode {
  std::variant<Alias, Owned> node;
};

// The values of one output column, one entry per row.
struct Cells {
  struct Bool {
    std::vector<BoolCell> rows;
  };
  struct Float64 {
    std::vector<std::optional<double>> rows;
  };
  struct Int64 {  // never null
    std::vector<std::int64_t> rows;
  };
  struct Utf8 {
    std::vector<std::optional<std::string>> rows;
  };
  struct List {
    std::vector<std::optional<std::vector<std::string>>> rows;
  };
  // The failure column: the question names in set order and, per row, a
  // marker per question position. A row's list may be shorter than the
  // questions; a missing or absent entry means that question did not fail.
  struct Failures {
    std::vector<std::string> questions;
    std::vector<std::vector<std::optional<FailureMarker>>> rows;
  };

  std::variant<Bool, Float64, Int64, Utf8, List, Failures> cells;

  std::uint64_t rows() const noexcept;
  // The rows first to first + count, clipped to the rows held, as an owned
  // node; TextTooLong when 32-bit offsets cannot name the window's text.
  [[nodiscard]] std::expected<Owned, WriteError> array(std::uint64_t first,
                                                       std::uint64_t count) const;
  // The column's schema under `name`; NulByte when a name holds a NUL.
  [[nodiscard]] std::expected<SchemaNode, WriteError> schema(std::string_view name) const;
};

// An exportable result: a column (its schema and array) or a frame (its
// struct schema and one struct array per batch, in order).
struct Output {
  struct Column {
    SchemaNode schema;
    ArrayNode array;
  };
  struct Frame {
    SchemaNode schema;
    std::vector<ArrayNode> batches;
  };
  std::variant<Column, Frame> output;
};

// The 32-bit offset after adding `length` bytes (or list entries) to
// `running`; TextTooLong once it passes 2147483647. Every text and list
// offset goes through it.
[[nodiscard]] std::expected<std::int64_t, WriteError> next_offset(std::int64_t running,
                                                                  std::uint64_t length);

// A validity bitmap for `flags` (1 present, 0 null), absent when no row is
// null, and the null count.
struct Validity {
  std::optional<Buffer> bitmap;
  std::int64_t null_count = 0;
};
Validity validity(std::span<const std::uint8_t> flags);

// A struct node: the flags' validity as its one buffer, the given children.
Owned struct_node(std::span<const std::uint8_t> flags, std::vector<ArrayNode> children);

// The node of question `question` in the failure column over `rows`; sets
// `any_failed` for every row the question failed on. Null exactly where the
// question did not fail, at every level (question, "failed", kind, cause).
[[nodiscard]] std::expected<Owned, WriteError> failure_field(
    std::span<const std::vector<std::optional<FailureMarker>>> rows, std::size_t question,
    std::span<std::uint8_t> any_failed);

// The answer column of a question of `kind`: decide (banded too) as booleans,
// tag as lists, score as numbers, anything else as the picked label.
Cells annotated(public_::question::Kind kind,
                std::span<const std::optional<public_::annotated::NamedAnnotation>> answers);
// The answer column of a decide question's judged answers.
Cells annotated(std::span<const std::optional<public_::results::Answer>> answers);

// A column result of `cells` under `name`.
[[nodiscard]] std::expected<Output, WriteError> column(std::string_view name, const Cells& cells);

// The input columns of a frame, as they are exported again, and the input
// frame's own metadata.
struct Kept {
  std::vector<SchemaNode> columns;
  std::optional<std::string> metadata;
};

// Copies the schemas of `columns` (the read frame's), refuses a new name
// equal to an input column's (NameTaken), and reads `imported`'s top-level
// metadata.
[[nodiscard]] std::expected<Kept, WriteError> kept(const ffi::Imported& imported,
                                                   std::span<const ArrowSchema* const> columns,
                                                   std::span<const std::string> new_names);

// The frame result: per input batch one struct node of aliases of its
// columns followed by the batch's window of every new column. Every child
// must cover its batch's window (the reader checks it).
[[nodiscard]] std::expected<Output, WriteError> frame(
    const std::shared_ptr<const ffi::Imported>& imported, Kept kept, const read::Frame& read,
    std::span<const std::pair<std::string, Cells>> new_columns);

}  // namespace velquorin::py::arrow::write
