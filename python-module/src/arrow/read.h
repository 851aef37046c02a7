// Reading an imported Arrow column or frame as one optional text per row.
// Exactly three text layouts are read; every other layout is refused with a
// sentence that tells the user what to do. Every pointer, length, offset,
// size and string is tested with the memory checks of ffi.h before a byte
// of foreign memory is read, and every foreign integer is read with memcpy
// (the C data interface only recommends alignment).
//
// Rows are borrowed, never copied: they are valid until the `Imported` they
// came from is released. The reader keeps no state, takes no lock and calls
// no foreign code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/abi.h"
#include "arrow/ffi.h"

namespace velquorin::py::arrow::read {

// Why a column, frame or foreign string was not read; one sentence each.
struct [[nodiscard]] ReadError {
  enum class Kind {
    Dictionary,
    NoFormat,
    Unterminated,
    DataFrame,
    Nested,
    NotText,  // `detail`: the format's bytes
    NegativeWindow,
    TooManyBuffers,
    NoBufferTable,
    Unreadable,
    TooManyRows,
    PastColumnEnd,
    NullCount,
    NoValidity,
    NoOffsets,
    OffsetsReversed,
    OffsetsTooLarge,
    RowTooLong,
    NoViews,
    ViewPastBuffers,
    ViewBufferTooLarge,
    ViewPastDeclared,
    NotUtf8,
    NotFrame,
    NoColumns,
    NoColumnArrays,
    NoSuchColumn,  // `detail`: the requested name
    BatchColumnCount,
  };
  Kind kind;
  std::string detail;

  std::string message() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// A NUL-terminated foreign string: nothing for a null pointer, else its
// bytes before the NUL (at most 65536 of them), or Unterminated when no NUL
// lies within 65537 mapped bytes. No byte past the NUL is read.
[[nodiscard]] std::expected<std::optional<std::string>, ReadError> c_text(const char* text);

enum class TextLayout {
  Utf8,       // "u": 32-bit offsets
  LargeUtf8,  // "U": 64-bit offsets
  Utf8View,   // "vu": 16-byte views, data buffers, their sizes last
};

// One row: absent for a null row, else a borrowed slice of valid UTF-8.
using Row = std::optional<std::string_view>;
using Rows = std::vector<Row>;

// The rows wanted of one array, as positions into its buffers: row i of the
// window is position first + i.
struct Window {
  std::int64_t first;
  std::int64_t count;
};

// The layout that a schema's format names exactly ("u", "U", "vu"); its
// flags and metadata are not consulted.
[[nodiscard]] std::expected<TextLayout, ReadError> text_layout(const ArrowSchema& schema);

// The window's rows of one array.
[[nodiscard]] std::expected<Rows, ReadError> borrow(const ArrowArray& array, TextLayout layout,
                                                    Window window);

// Which rows of a window are present: all, or the copied validity bytes
// that cover the window.
class Presence {
 public:
  static Presence all(std::int64_t count);
  static Presence bitmap(std::string bytes, std::int64_t first, std::int64_t count);
  bool at(std::int64_t i) const noexcept;  // row i of the window
  std::int64_t present() const noexcept { return present_; }
  std::int64_t count() const noexcept { return count_; }

 private:
  std::string bits_;
  std::int64_t shift_ = 0;  // first mod 8, the bit of row 0 in bits_[0]
  std::int64_t count_ = 0;
  std::int64_t present_ = 0;
  bool all_ = true;
};

// The rows of a "u" or "U" array from its copied buffer table; `end` is the
// array's offset + length.
[[nodiscard]] std::expected<Rows, ReadError> offset_rows(const std::vector<const void*>& buffers,
                                                         TextLayout layout, Window window,
                                                         std::int64_t end,
                                                         const Presence& presence);

// The rows of a "vu" array from its copied buffer table.
[[nodiscard]] std::expected<Rows, ReadError> view_rows(const std::vector<const void*>& buffers,
                                                       Window window, const Presence& presence);

// Every row of an imported column, its arrays in order.
[[nodiscard]] std::expected<Rows, ReadError> series(const ffi::Imported& imported);

// One batch of a frame: copies of its child arrays (schema order; their
// buffers stay the producer's and they are never released), and the batch's
// own offset and length.
struct Batch {
  std::vector<ArrowArray> arrays;
  std::int64_t offset;
  std::int64_t length;
};

// A frame read for one named text column: that column's rows over every
// batch, the addresses of the producer's child schemas, and every batch.
struct Frame {
  Rows rows;
  std::vector<const ArrowSchema*> columns;
  std::vector<Batch> batches;
};

// Reads the text column `name` of an imported struct ("+s") stream. Every
// child of every batch must cover the batch's window, since the export
// passes every input column through with it.
[[nodiscard]] std::expected<Frame, ReadError> frame(const ffi::Imported& imported,
                                                    std::string_view name);

// Copies of the `count` child arrays that `table` points to.
[[nodiscard]] std::expected<std::vector<ArrowArray>, ReadError> children(ArrowArray* const* table,
                                                                         std::int64_t count);

}  // namespace velquorin::py::arrow::read
