// The readers of text columns and frames. Every check runs in a fixed
// order, and the first one that fails decides the refusal.
#include "arrow/read.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/utf8.h"

namespace velquorin::py::arrow::read {
namespace {

static_assert(std::endian::native == std::endian::little,
              "Arrow's buffers are read as the little-endian layout they are");

using Kind = ReadError::Kind;

constexpr std::uint64_t kMaxBuffers = 64;
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 32;       // offset + length below this
constexpr std::int64_t kMaxOffset = std::int64_t{1} << 30;       // an offset value, a view data size
constexpr std::int64_t kMaxRow = std::int64_t{1} << 22;          // one row's bytes
constexpr std::uint32_t kInline = 12;                             // an inline view's bytes
constexpr std::size_t kStringLimit = 65537;                       // 65536 bytes and the NUL
constexpr std::uintptr_t kTextStep = 4096;

std::unexpected<ReadError> refuse(Kind kind, std::string detail = {}) {
  return std::unexpected(ReadError{kind, std::move(detail)});
}

// An integer of foreign memory, copied out of bytes already tested.
template <class T>
T load(const char* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// `base` + `delta` bytes as a pointer, or nothing when the sum passes the end
// of the address space.
std::optional<const char*> advanced(const void* base, std::uint64_t delta) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(base);
  if (delta > std::numeric_limits<std::uintptr_t>::max() - at) return std::nullopt;
  return reinterpret_cast<const char*>(at + delta);
}

// The readable range of `length` bytes that begins `delta` bytes after
// `base`; nothing when the address wraps or a page is missing.
std::optional<std::string_view> range_at(const void* base, std::uint64_t delta, std::uint64_t length) {
  const std::optional<const char*> at = advanced(base, delta);
  if (!at) return std::nullopt;
  return ffi::bytes(*at, length);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// A table of `count` foreign pointers, copied after its bytes were tested.
std::optional<std::vector<const void*>> pointer_table(const void* table, std::uint64_t count) {
  if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(void*)) return std::nullopt;
  const std::optional<std::string_view> raw = ffi::bytes(table, count * sizeof(void*));
  if (!raw) return std::nullopt;
  std::vector<const void*> pointers(count);
  if (count != 0) std::memcpy(pointers.data(), raw->data(), count * sizeof(void*));
  return pointers;
}

// A copy of one foreign structure behind a non-null pointer.
template <class T>
std::optional<T> structure_at(const void* at) {
  if (at == nullptr) return std::nullopt;
  const std::optional<std::string_view> raw = ffi::bytes(at, sizeof(T));
  if (!raw) return std::nullopt;
  T copy;
  std::memcpy(&copy, raw->data(), sizeof(T));
  return copy;
}

// A row of at most 16 ASCII bytes, told without a call and without a
// byte-by-byte loop: most rows of a view column are short and inline. Two
// overlapping loads cover the row; no byte outside it is read.
bool short_ascii(std::string_view row) noexcept {
  const char* at = row.data();
  const std::size_t size = row.size();
  if (size > 16) return false;
  if (size >= 8) {
    return ((load<std::uint64_t>(at) | load<std::uint64_t>(at + size - 8)) & 0x8080808080808080ULL) == 0;
  }
  if (size >= 4) return ((load<std::uint32_t>(at) | load<std::uint32_t>(at + size - 4)) & 0x80808080U) == 0;
  unsigned char seen = 0;
  for (std::size_t i = 0; i < size; ++i) seen |= static_cast<unsigned char>(at[i]);
  return seen < 0x80;
}

}  // namespace

std::string ReadError::message() const {
  switch (kind) {
    case Kind::Dictionary:
      return "a dictionary-encoded column is not read; cast it to text first";
    case Kind::NoFormat:
      return "an Arrow schema carries no format";
    case Kind::Unterminated:
      return "an Arrow format, name, or error string has no end within 64 KiB of readable memory";
    case Kind::DataFrame:
      return "a data frame is not a column; pass df[\"name\"], or annotate with on=";
    case Kind::Nested:
      return "a nested column is not a column of text";
    case Kind::NotText: {
      std::string text = "the column's Arrow format is '";
      text += detail;
      text += "', not text";
      return text;
    }
    case Kind::NegativeWindow:
      return "the column's length or offset is negative; a malformed array is refused, not read";
    case Kind::TooManyBuffers:
      return "the column's buffer table names more buffers than a text column carries";
    case Kind::NoBufferTable:
      return "the column carries no buffer table";
    case Kind::Unreadable:
      return "the column's buffers declare bytes this process cannot read";
    case Kind::TooManyRows:
      return "the column claims more rows than any text column carries";
    case Kind::PastColumnEnd:
      return "the frame's struct root asks for rows its column does not carry";
    case Kind::NullCount:
      return "the column carries an invalid null count";
    case Kind::NoValidity:
      return "the column lacks a validity buffer";
    case Kind::NoOffsets:
      return "the string array lacks its offsets or its values buffer";
    case Kind::OffsetsReversed:
      return "the column's offsets are reversed or negative";
    case Kind::OffsetsTooLarge:
      return "the column's offsets name more bytes than a text column carries";
    case Kind::RowTooLong:
      return "a row names a size no text column carries";
    case Kind::NoViews:
      return "the string-view array lacks its views or its buffer-sizes buffer";
    case Kind::ViewPastBuffers:
      return "a string view points past its data buffers";
    case Kind::ViewBufferTooLarge:
      return "a string view's data buffer declares more bytes than a text column carries";
    case Kind::ViewPastDeclared:
      return "a string view reaches past the length its data buffer declares";
    case Kind::NotUtf8:
      return "the column's buffer is not valid UTF-8";
    case Kind::NotFrame:
      return "the stream is not a data frame";
    case Kind::NoColumns:
      return "the frame has no columns";
    case Kind::NoColumnArrays:
      return "the frame names columns but carries no column arrays";
    case Kind::NoSuchColumn: {
      std::string text = "the frame has no column named '";
      text += detail;
      text += "'";
      return text;
    }
    case Kind::BatchColumnCount:
      return "a frame batch carried a different column count than its schema";
  }
  std::unreachable();
}

std::expected<std::optional<std::string>, ReadError> c_text(const char* text) {
  if (text == nullptr) return std::optional<std::string>();
  // Each step ends at the next 4096-byte boundary and is tested before it is
  // searched, so no byte past the NUL is touched: a short string just
  // before a guard page is read without a fault.
  auto at = reinterpret_cast<std::uintptr_t>(text);
  std::size_t covered = 0;
  while (covered < kStringLimit) {
    const std::size_t step = std::min<std::size_t>(kTextStep - at % kTextStep, kStringLimit - covered);
    if (at + (step - 1) < at || !ffi::mapped(at, at + (step - 1))) break;
    const void* nul = std::memchr(reinterpret_cast<const void*>(at), 0, step);
    if (nul != nullptr) {
      return std::optional<std::string>(std::in_place, text, static_cast<const char*>(nul) - text);
    }
    covered += step;
    at += step;
  }
  return refuse(Kind::Unterminated);
}

std::expected<TextLayout, ReadError> text_layout(const ArrowSchema& schema) {
  if (schema.dictionary != nullptr) return refuse(Kind::Dictionary);
  auto format = c_text(schema.format);
  if (!format) return std::unexpected(std::move(format.error()));
  if (!*format) return refuse(Kind::NoFormat);
  const std::string& f = **format;
  if (schema.n_children != 0) return refuse(f == "+s" ? Kind::DataFrame : Kind::Nested);
  if (f == "u") return TextLayout::Utf8;
  if (f == "U") return TextLayout::LargeUtf8;
  if (f == "vu") return TextLayout::Utf8View;
  if (f == "+s") return refuse(Kind::DataFrame);
  return refuse(Kind::NotText, core::utf8::lossy(f));
}

Presence Presence::all(std::int64_t count) {
  Presence p;
  p.count_ = count;
  p.present_ = count;
  return p;
}

Presence Presence::bitmap(std::string bytes, std::int64_t first, std::int64_t count) {
  Presence p;
  p.all_ = false;
  p.bits_ = std::move(bytes);
  p.shift_ = first % 8;
  p.count_ = count;
  for (std::int64_t i = 0; i < count; ++i) p.present_ += p.at(i) ? 1 : 0;
  return p;
}

bool Presence::at(std::int64_t i) const noexcept {
  if (all_) return true;
  const std::int64_t bit = shift_ + i;
  return (static_cast<unsigned char>(bits_[bit >> 3]) >> (bit & 7)) & 1;
}

std::expected<Rows, ReadError> borrow(const ArrowArray& array, TextLayout layout, Window window) {
  if (array.length < 0 || array.offset < 0 || window.first < 0 || window.count < 0) {
    return refuse(Kind::NegativeWindow);
  }
  const auto n_buffers = static_cast<std::uint64_t>(array.n_buffers);
  if (n_buffers > kMaxBuffers) return refuse(Kind::TooManyBuffers);
  if (array.buffers == nullptr) return refuse(Kind::NoBufferTable);
  const std::optional<std::vector<const void*>> buffers = pointer_table(array.buffers, n_buffers);
  if (!buffers) return refuse(Kind::Unreadable);
  const std::uint64_t end =
      static_cast<std::uint64_t>(array.offset) + static_cast<std::uint64_t>(array.length);
  if (end >= kMaxRows) return refuse(Kind::TooManyRows);
  if (static_cast<std::uint64_t>(saturating_add(window.first, window.count)) > end) {
    return refuse(Kind::PastColumnEnd);
  }
  if (array.null_count < -1 || array.null_count > array.length) return refuse(Kind::NullCount);

  Presence presence = Presence::all(window.count);
  if (array.null_count != 0) {
    if (buffers->empty()) return refuse(Kind::NoValidity);
    const void* validity = (*buffers)[0];
    if (validity == nullptr) {
      if (array.null_count != -1) return refuse(Kind::NoValidity);
    } else {
      const std::uint64_t from = static_cast<std::uint64_t>(window.first) / 8;
      const std::uint64_t to = (static_cast<std::uint64_t>(window.first + window.count) + 7) / 8;
      const std::optional<std::string_view> raw = range_at(validity, from, to - from);
      if (!raw) return refuse(Kind::Unreadable);
      presence = Presence::bitmap(std::string(*raw), window.first, window.count);
    }
  }

  std::expected<Rows, ReadError> rows;
  bool checked_whole = false;
  if (layout == TextLayout::Utf8View) {
    if (presence.present() == 0) return Rows(static_cast<std::size_t>(window.count));
    rows = view_rows(*buffers, window, presence);
  } else {
    rows = offset_rows(*buffers, layout, window, static_cast<std::int64_t>(end), presence);
    // Rows that are all present tile one span of the values buffer. The rows
    // are each valid UTF-8 exactly when the span is and no non-empty row
    // begins on a continuation byte (inside a character): one pass over the
    // bytes instead of one call per row.
    if (rows && presence.present() == window.count && !rows->empty()) {
      const std::string_view first = *rows->front();
      const std::string_view last = *rows->back();
      const std::string_view span(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
      if (!core::utf8::is_valid(span)) return refuse(Kind::NotUtf8);
      for (const Row& row : *rows) {
        if (!row->empty() && (static_cast<unsigned char>(row->front()) & 0xC0) == 0x80) {
          return refuse(Kind::NotUtf8);
        }
      }
      checked_whole = true;
    }
  }
  if (!rows) return rows;
  if (!checked_whole) {
    for (const Row& row : *rows) {
      if (row && !short_ascii(*row) && !core::utf8::is_valid(*row)) return refuse(Kind::NotUtf8);
    }
  }
  return rows;
}

namespace {

// The rows of offset layout `Offset` (int32_t for "u", int64_t for "U")
// from its tested offsets `raw` (entries from the window's first position
// through the array's end).
template <class Offset>
[[nodiscard]] std::expected<Rows, ReadError> rows_at(std::string_view raw, const char* values,
                                                     Window window, const Presence& presence) {
  const std::uint64_t entries = raw.size() / sizeof(Offset);
  const auto entry = [&](std::uint64_t k) -> std::int64_t { return load<Offset>(raw.data() + k * sizeof(Offset)); };
  const auto count = static_cast<std::size_t>(window.count);
  // Every entry is tested, past the window too, and an offset fault comes
  // before a row-size fault whatever their places. With every row present
  // the rows are made in the same pass, though no byte of them is read
  // before the span test below accepts the whole span; that pass may form
  // their pointers early only because an accepted offset (0 to 1 GiB) cannot
  // carry `values` past the end of the address space. Values that close to
  // the end get their rows once the span test has accepted them.
  const bool all = presence.present() == window.count && count > 0;
  const bool early = all && advanced(values, kMaxOffset).has_value();
  Rows rows(early ? count : 0);
  bool too_long = false;
  std::int64_t before = 0;
  for (std::uint64_t k = 0; k < entries; ++k) {
    const std::int64_t value = entry(k);
    if (value < before) return refuse(Kind::OffsetsReversed);
    if (value > kMaxOffset) return refuse(Kind::OffsetsTooLarge);
    if (all && k > 0 && k <= count) {
      too_long |= value - before > kMaxRow;
      if (early) rows[k - 1].emplace(values + before, static_cast<std::size_t>(value - before));
    }
    before = value;
  }
  if (presence.present() == 0) return Rows(count);
  if (all) {
    if (too_long) return refuse(Kind::RowTooLong);
    const std::int64_t start = entry(0);
    const std::optional<std::string_view> span = range_at(
        values, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(entry(count) - start));
    if (!span) return refuse(Kind::Unreadable);
    if (!early) {
      rows.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t from = entry(i);
        rows[i].emplace(span->data() + (from - start), static_cast<std::size_t>(entry(i + 1) - from));
      }
    }
    return rows;
  }
  rows.resize(count);
  // Some rows are null, and their offsets may point anywhere: only present
  // rows are tested, one after the other, and the first failing row decides
  // (one past 4 MiB, or one whose bytes cannot be read). The rows before the
  // first row past 4 MiB are tested together, one test over their whole
  // span, which settles most columns; only when it fails is each of them
  // tested on its own.
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = 0;
  std::size_t first_long = count;  // the first present row past 4 MiB, if any
  for (std::size_t i = 0; i < count; ++i) {
    if (!presence.at(static_cast<std::int64_t>(i))) continue;
    const std::int64_t from = entry(i);
    const std::int64_t to = entry(i + 1);
    if (to - from > kMaxRow) {
      first_long = i;
      break;
    }
    if (to == from) continue;
    low = std::min(low, from);
    high = std::max(high, to);
  }
  const bool whole = low >= high || range_at(values, static_cast<std::uint64_t>(low),
                                             static_cast<std::uint64_t>(high - low));
  for (std::size_t i = 0; i < first_long; ++i) {
    if (!presence.at(static_cast<std::int64_t>(i))) continue;
    const std::int64_t from = entry(i);
    const auto length = static_cast<std::uint64_t>(entry(i + 1) - from);
    if (length == 0) {
      rows[i] = std::string_view();
      continue;
    }
    if (whole) {
      rows[i] = std::string_view(values + from, length);
      continue;
    }
    const std::optional<std::string_view> own = range_at(values, static_cast<std::uint64_t>(from), length);
    if (!own) return refuse(Kind::Unreadable);
    rows[i] = *own;
  }
  if (first_long < count) return refuse(Kind::RowTooLong);
  return rows;
}

}  // namespace

std::expected<Rows, ReadError> offset_rows(const std::vector<const void*>& buffers, TextLayout layout,
                                           Window window, std::int64_t end, const Presence& presence) {
  if (buffers.size() < 3 || buffers[1] == nullptr || (buffers[2] == nullptr && presence.present() > 0)) {
    return refuse(Kind::NoOffsets);
  }
  const std::uint64_t width = layout == TextLayout::Utf8 ? 4 : 8;
  const auto entries = static_cast<std::uint64_t>(end - window.first) + 1;
  const std::optional<std::string_view> raw =
      range_at(buffers[1], static_cast<std::uint64_t>(window.first) * width, entries * width);
  if (!raw) return refuse(Kind::Unreadable);
  const char* values = static_cast<const char*>(buffers[2]);
  if (layout == TextLayout::Utf8) return rows_at<std::int32_t>(*raw, values, window, presence);
  return rows_at<std::int64_t>(*raw, values, window, presence);
}

std::expected<Rows, ReadError> view_rows(const std::vector<const void*>& buffers, Window window,
                                         const Presence& presence) {
  constexpr std::uint64_t kView = 16;
  if (buffers.size() < 3 || buffers[1] == nullptr) return refuse(Kind::NoViews);
  const std::size_t data_buffers = buffers.size() - 3;
  const void* sizes_buffer = buffers.back();
  if (data_buffers > 0 && sizes_buffer == nullptr) return refuse(Kind::NoViews);
  const auto count = static_cast<std::size_t>(window.count);
  std::optional<std::string_view> views = std::string_view();
  if (count > 0) views = range_at(buffers[1], static_cast<std::uint64_t>(window.first) * kView, count * kView);
  if (!views) return refuse(Kind::Unreadable);
  std::optional<std::string> sizes = std::string();
  if (data_buffers > 0) sizes = ffi::copied(sizes_buffer, data_buffers * sizeof(std::int64_t));
  if (!sizes) return refuse(Kind::Unreadable);

  struct Span {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
  };
  std::vector<Span> spans(data_buffers);
  // The rows are made in the same pass as the checks of their views; a
  // long row's bytes are not read before its buffer's span is tested below.
  // A row whose bytes would pass the end of the address space is not made:
  // its buffer's span then passes it too, and the span test refuses it.
  Rows rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!presence.at(static_cast<std::int64_t>(i))) continue;
    const char* view = views->data() + i * kView;
    const std::uint32_t length = load<std::uint32_t>(view);
    if (length > kMaxRow) return refuse(Kind::RowTooLong);
    if (length <= kInline) {
      rows[i] = std::string_view(view + 4, length);
      continue;
    }
    const std::uint32_t index = load<std::uint32_t>(view + 8);
    const std::uint32_t offset = load<std::uint32_t>(view + 12);
    if (index >= data_buffers) return refuse(Kind::ViewPastBuffers);
    const auto declared = load<std::int64_t>(sizes->data() + index * sizeof(std::int64_t));
    if (declared < 0 || declared > kMaxOffset) return refuse(Kind::ViewBufferTooLarge);
    const std::uint64_t view_end = std::uint64_t{offset} + length;
    if (view_end > static_cast<std::uint64_t>(declared) || buffers[2 + index] == nullptr) {
      return refuse(Kind::ViewPastDeclared);
    }
    spans[index].low = std::min<std::uint64_t>(spans[index].low, offset);
    spans[index].high = std::max(spans[index].high, view_end);
    const char* data = static_cast<const char*>(buffers[2 + index]);
    const std::uintptr_t room = std::numeric_limits<std::uintptr_t>::max() - reinterpret_cast<std::uintptr_t>(data);
    if (view_end - 1 <= room) rows[i] = std::string_view(data + offset, length);
  }
  for (std::size_t b = 0; b < data_buffers; ++b) {
    if (spans[b].low >= spans[b].high) continue;
    if (!range_at(buffers[2 + b], spans[b].low, spans[b].high - spans[b].low)) return refuse(Kind::Unreadable);
  }
  return rows;
}

std::expected<Rows, ReadError> series(const ffi::Imported& imported) {
  const std::expected<TextLayout, ReadError> layout = text_layout(imported.schema());
  if (!layout) return std::unexpected(layout.error());
  Rows rows;
  for (const ArrowArray& array : imported.arrays()) {
    std::expected<Rows, ReadError> part = borrow(array, *layout, Window{array.offset, array.length});
    if (!part) return part;
    if (rows.empty()) {
      rows = std::move(*part);
    } else {
      rows.insert(rows.end(), part->begin(), part->end());
    }
  }
  return rows;
}

std::expected<std::vector<ArrowArray>, ReadError> children(ArrowArray* const* table, std::int64_t count) {
  if (table == nullptr) return refuse(Kind::NoColumnArrays);
  const std::optional<std::vector<const void*>> pointers =
      pointer_table(table, static_cast<std::uint64_t>(count));
  if (!pointers) return refuse(Kind::Unreadable);
  std::vector<ArrowArray> copies;
  copies.reserve(pointers->size());
  for (const void* child : *pointers) {
    std::optional<ArrowArray> copy = structure_at<ArrowArray>(child);
    if (!copy) return refuse(Kind::Unreadable);
    copies.push_back(*copy);
  }
  return copies;
}

std::expected<Frame, ReadError> frame(const ffi::Imported& imported, std::string_view name) {
  const ArrowSchema& root = imported.schema();
  auto format = c_text(root.format);
  if (!format) return std::unexpected(std::move(format.error()));
  if (!*format) return refuse(Kind::NoFormat);
  if (**format != "+s") return refuse(Kind::NotFrame);
  if (root.n_children < 1) return refuse(Kind::NoColumns);
  if (root.children == nullptr) return refuse(Kind::NoColumnArrays);
  const std::optional<std::vector<const void*>> pointers =
      pointer_table(root.children, static_cast<std::uint64_t>(root.n_children));
  if (!pointers) return refuse(Kind::Unreadable);
  std::vector<ArrowSchema> schemas;
  schemas.reserve(pointers->size());
  for (const void* child : *pointers) {
    std::optional<ArrowSchema> copy = structure_at<ArrowSchema>(child);
    if (!copy) return refuse(Kind::Unreadable);
    schemas.push_back(*copy);
  }
  // Every name is read, even after a match, and the last match wins.
  std::optional<std::size_t> matched;
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    auto child_name = c_text(schemas[i].name);
    if (!child_name) return std::unexpected(std::move(child_name.error()));
    if (*child_name && **child_name == name) matched = i;
  }
  if (!matched) return refuse(Kind::NoSuchColumn, std::string(name));
  const std::expected<TextLayout, ReadError> layout = text_layout(schemas[*matched]);
  if (!layout) return std::unexpected(layout.error());

  Frame frame;
  frame.columns.reserve(pointers->size());
  for (const void* child : *pointers) frame.columns.push_back(static_cast<const ArrowSchema*>(child));
  for (const ArrowArray& batch : imported.arrays()) {
    if (batch.n_children != root.n_children) return refuse(Kind::BatchColumnCount);
    std::expected<std::vector<ArrowArray>, ReadError> arrays = children(batch.children, batch.n_children);
    if (!arrays) return std::unexpected(std::move(arrays.error()));
    if (batch.offset < 0 || batch.length < 0) return refuse(Kind::NegativeWindow);
    const ArrowArray& column = (*arrays)[*matched];
    const Window window{saturating_add(batch.offset, std::max<std::int64_t>(column.offset, 0)), batch.length};
    std::expected<Rows, ReadError> rows = borrow(column, *layout, window);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The export passes every column through with the batch's window at
    // the batch's offset plus the column's own, so that sum must be a
    // position a consumer can index by (the C data interface wants offsets
    // of 0 or more), and a short column of any type would let its readers
    // run past its buffers.
    const std::int64_t wanted = saturating_add(batch.offset, batch.length);
    for (const ArrowArray& array : *arrays) {
      if (array.offset < 0) return refuse(Kind::NegativeWindow);
      std::int64_t last = 0;
      if (__builtin_add_overflow(array.offset, wanted, &last)) return refuse(Kind::PastColumnEnd);
      if (array.length < wanted) return refuse(Kind::PastColumnEnd);
    }
    frame.rows.insert(frame.rows.end(), rows->begin(), rows->end());
    frame.batches.push_back(Batch{std::move(*arrays), batch.offset, batch.length});
  }
  return frame;
}

}  // namespace velquorin::py::arrow::read
