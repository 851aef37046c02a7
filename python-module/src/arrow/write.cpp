// Answer cells as Arrow arrays, and the column and frame results.
#include "arrow/write.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "core/dcheck.h"

namespace velquorin::py::arrow::write {
namespace {

// Buffers are filled by memcpy of native integers and doubles, which matches Arrow's little-endian
// layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "Arrow's buffers are written in the little-endian layout they have");

using Kind = WriteError::Kind;
using Annotation = public_::annotated::NamedAnnotation;
using AnnotationKind = public_::annotated::AnnotationKind;

constexpr std::size_t kAlign = 64;
// utf8 and list offsets are int32, so a running total past this value cannot be written.
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

// The address of every present zero-byte buffer: aligned, never read.
alignas(kAlign) constinit std::byte empty_buffer[kAlign] = {};

// Rounds up, so 9 rows need 2 bytes.
std::size_t bitmap_bytes(std::size_t rows) { return (rows + 7) / 8; }

void set_bit(Buffer& bitmap, std::size_t i) {
  // Arrow bitmaps are LSB-first, so row 10 is bit 2 of byte 1.
  bitmap.data()[i / 8] |= std::byte{static_cast<unsigned char>(1u << (i % 8))};
}

template <class T>
void put(Buffer& buffer, std::size_t index, T value) {
  // memcpy writes at any byte position without needing an aligned, typed store.
  std::memcpy(buffer.data() + index * sizeof(T), &value, sizeof(T));
}

// Callers keep offsets at or below kMaxOffset through next_offset, so this narrowing keeps the
// value.
std::int32_t offset32(std::int64_t offset) { return static_cast<std::int32_t>(offset); }

// The clipped window [start, end) of `rows` rows.
std::pair<std::size_t, std::size_t> window(std::uint64_t rows, std::uint64_t first, std::uint64_t count) {
  // Testing count > rows - start avoids start + count overflowing. With 10 rows, first 8 and count
  // 5 give [8, 10), and first 12 gives the empty [10, 10).
  const std::uint64_t start = std::min(first, rows);
  const std::uint64_t end = count > rows - start ? rows : start + count;
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

// A utf8 array (validity, offsets, data) of `texts`; `nullable` false gives
// no validity even for an absent text (the list child "item").
template <class Text>
[[nodiscard]] std::expected<Owned, WriteError> utf8_array(std::span<const Text> texts,
                                                          auto&& present, auto&& bytes_of) {
  const std::size_t n = texts.size();
  // The first pass sums present lengths through next_offset, so an overflowing column fails before
  // any buffer is allocated.
  std::int64_t total = 0;
  std::vector<std::uint8_t> flags(n);
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] = present(texts[i]) ? 1 : 0;
    if (!flags[i]) continue;
    auto next = next_offset(total, bytes_of(texts[i]).size());
    if (!next) return std::unexpected(std::move(next.error()));
    total = *next;
  }
  // Every offset and every text byte is written below.
  Buffer offsets = Buffer::unfilled((n + 1) * sizeof(std::int32_t));
  Buffer data = Buffer::unfilled(static_cast<std::size_t>(total));
  std::int64_t at = 0;
  put<std::int32_t>(offsets, 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[i]) {
      const std::string_view text = bytes_of(texts[i]);
      if (!text.empty()) std::memcpy(data.data() + at, text.data(), text.size());
      at += static_cast<std::int64_t>(text.size());
    }
    // An absent or empty text repeats the previous offset. Texts {"ab", absent, "c"} give offsets
    // 0, 2, 2, 3, data "abc" and one null.
    put<std::int32_t>(offsets, i + 1, offset32(at));
  }
  Validity v = validity(flags);
  Owned node;
  node.length = static_cast<std::int64_t>(n);
  node.null_count = v.null_count;
  node.buffers.push_back(std::move(v.bitmap));
  node.buffers.emplace_back(std::move(offsets));
  node.buffers.emplace_back(std::move(data));
  return node;
}

[[nodiscard]] std::expected<Owned, WriteError> optional_texts(
    std::span<const std::optional<std::string>> texts) {
  return utf8_array(
      texts, [](const std::optional<std::string>& t) { return t.has_value(); },
      [](const std::optional<std::string>& t) { return std::string_view(*t); });
}

[[nodiscard]] std::expected<Owned, WriteError> list_array(
    std::span<const std::optional<std::vector<std::string>>> rows) {
  const std::size_t n = rows.size();
  std::vector<std::uint8_t> flags(n);
  // The count of texts is checked for every row before the child is built.
  std::int64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] = rows[i] ? 1 : 0;
    if (!rows[i]) continue;
    // next_offset bounds the total number of items, which becomes the child's length and the last
    // list offset.
    auto next = next_offset(count, rows[i]->size());
    if (!next) return std::unexpected(std::move(next.error()));
    count = *next;
  }
  // List offsets count items, not bytes. Rows {["a", "b"], absent, []} give offsets 0, 2, 2, 2 and
  // validity bits 0b101.
  Buffer offsets((n + 1) * sizeof(std::int32_t));
  std::vector<std::string_view> items;
  items.reserve(static_cast<std::size_t>(count));
  put<std::int32_t>(offsets, 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i]) items.insert(items.end(), rows[i]->begin(), rows[i]->end());
    put<std::int32_t>(offsets, i + 1, offset32(static_cast<std::int64_t>(items.size())));
  }
  // Every item is present, so the child carries no validity. utf8_array checks the items' byte
  // total again against the int32 limit.
  auto item = utf8_array(
      std::span<const std::string_view>(items), [](std::string_view) { return true; },
      [](std::string_view t) { return t; });
  if (!item) return std::unexpected(std::move(item.error()));
  Validity v = validity(flags);
  Owned node;
  node.length = static_cast<std::int64_t>(n);
  node.null_count = v.null_count;
  node.buffers.push_back(std::move(v.bitmap));
  node.buffers.emplace_back(std::move(offsets));
  node.children.push_back(ArrayNode{std::move(*item)});
  return node;
}

// Walks `n` rows eight at a time: `byte_of(first, count)` writes the values
// of rows first to first + count and gives their presence bits (bit k for
// row first + k). The validity bitmap is made at the first byte holding a
// null row, the rows before it all present, so a column without a null
// never allocates one and no row is visited twice.
template <class ByteOf>
Validity validity_by_bytes(std::size_t n, ByteOf&& byte_of) {
  Validity v;
  for (std::size_t first = 0; first < n; first += 8) {
    const std::size_t count = std::min<std::size_t>(8, n - first);
    const unsigned bits = byte_of(first, count);
    // For a last chunk of fewer than 8 rows, only the low count bits matter; count 2 gives all =
    // 3.
    const unsigned all = (1u << count) - 1;
    if (bits != all) {
      if (!v.bitmap) {
        v.bitmap.emplace(bitmap_bytes(n));
        // Every earlier chunk was fully present, so its bytes are set to 0xff. With n 10, rows 0
        // to 8 present and row 9 absent, this creates a 2-byte bitmap, sets byte 0 to 0xff, adds 1
        // null and writes byte 1 as 1.
        std::memset(v.bitmap->data(), 0xff, first / 8);
      }
      v.null_count += static_cast<std::int64_t>(count) - std::popcount(bits);
    }
    // From the first chunk holding a null onward, every byte is written, including fully present
    // ones.
    if (v.bitmap) v.bitmap->data()[first / 8] = std::byte{static_cast<unsigned char>(bits)};
  }
  return v;
}

Owned bool_array(std::span<const BoolCell> rows) {
  const std::size_t n = rows.size();
  Buffer values = Buffer::unfilled(bitmap_bytes(n));
  Validity v = validity_by_bytes(n, [&](std::size_t first, std::size_t count) {
    unsigned present = 0;
    unsigned set = 0;
    for (std::size_t k = 0; k < count; ++k) {
      // The value bit is the low bit of the cell's underlying value, and it is kept only for a
      // present row.
      const auto byte = static_cast<unsigned>(rows[first + k]);
      const unsigned here = rows[first + k] != BoolCell::Null ? 1u : 0u;
      present |= here << k;
      set |= (here & byte) << k;
    }
    // Every chunk writes its whole values byte, so no byte of the unfilled buffer is left
    // unwritten.
    values.data()[first / 8] = std::byte{static_cast<unsigned char>(set)};
    return present;
  });
  Owned node;
  node.length = static_cast<std::int64_t>(n);
  node.null_count = v.null_count;
  node.buffers.push_back(std::move(v.bitmap));
  node.buffers.emplace_back(std::move(values));
  return node;
}

Owned float_array(std::span<const std::optional<double>> rows) {
  const std::size_t n = rows.size();
  Buffer values = Buffer::unfilled(n * sizeof(double));
  Validity v = validity_by_bytes(n, [&](std::size_t first, std::size_t count) {
    unsigned present = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::optional<double>& row = rows[first + k];
      put<double>(values, first + k, row.value_or(0.0));  // an absent row writes 0.0
      present |= (row.has_value() ? 1u : 0u) << k;
    }
    return present;
  });
  Owned node;
  node.length = static_cast<std::int64_t>(n);
  node.null_count = v.null_count;
  node.buffers.push_back(std::move(v.bitmap));
  node.buffers.emplace_back(std::move(values));
  return node;
}

Owned int_array(std::span<const std::int64_t> rows) {
  Buffer values = Buffer::unfilled(rows.size() * sizeof(std::int64_t));
  // An empty span copies nothing.
  if (!rows.empty()) std::memcpy(values.data(), rows.data(), values.size());
  Owned node;
  node.length = static_cast<std::int64_t>(rows.size());
  // Every int row is present, so the array has no validity buffer.
  node.buffers.emplace_back(std::nullopt);
  node.buffers.emplace_back(std::move(values));
  return node;
}

[[nodiscard]] std::expected<Owned, WriteError> failures_array(
    const Cells::Failures& failures,
    std::span<const std::vector<std::optional<FailureMarker>>> rows) {
  std::vector<std::uint8_t> any_failed(rows.size());
  std::vector<ArrayNode> questions;
  questions.reserve(failures.questions.size());
  // Each failure_field call also marks its failing rows in any_failed, so all question fields must
  // be built before struct_node reads it.
  for (std::size_t q = 0; q < failures.questions.size(); ++q) {
    auto field = failure_field(rows, q, any_failed);
    if (!field) return std::unexpected(std::move(field.error()));
    questions.push_back(ArrayNode{std::move(*field)});
  }
  // A row is present in the top struct when at least one question failed in it.
  return struct_node(any_failed, std::move(questions));
}

[[nodiscard]] std::expected<SchemaNode, WriteError> text_leaf(std::string_view name) {
  return SchemaNode::leaf(name, "u");
}

}  // namespace

Buffer::Buffer(std::size_t size) : Buffer(unfilled(size)) {
  // The delegated unfilled call allocates, and this constructor then zero-fills; a zero size
  // allocates nothing.
  if (size != 0) std::memset(bytes_, 0, size);
}

Buffer Buffer::unfilled(std::size_t size) {
  Buffer buffer;
  buffer.size_ = size;
  // Allocated with 64-byte alignment. Each delete must pass the same alignment, as the destructor
  // and the move assignment do.
  if (size != 0) buffer.bytes_ = static_cast<std::byte*>(::operator new(size, std::align_val_t{kAlign}));
  return buffer;
}

Buffer::Buffer(Buffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this check, a self-move would free the bytes it is about to keep.
  if (this != &other) {
    if (bytes_ != nullptr) ::operator delete(bytes_, std::align_val_t{kAlign});
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Buffer::~Buffer() {
  if (bytes_ != nullptr) ::operator delete(bytes_, std::align_val_t{kAlign});
}

// A zero-size Buffer owns no bytes, so data() gives the shared aligned empty_buffer instead of
// null.
std::byte* Buffer::data() noexcept { return bytes_ != nullptr ? bytes_ : empty_buffer; }
const std::byte* Buffer::data() const noexcept { return bytes_ != nullptr ? bytes_ : empty_buffer; }

BoolCell bool_cell(core::answer::Decision decision) noexcept {
  switch (decision) {
    case core::answer::Decision::Yes:
      return BoolCell::True;
    case core::answer::Decision::No:
      return BoolCell::False;
    case core::answer::Decision::Undecided:
      return BoolCell::Null;
  }
  std::unreachable();
}

std::expected<std::int64_t, WriteError> next_offset(std::int64_t running, std::uint64_t length) {
  // The comparison uses kMaxOffset - running, which cannot overflow for a running total in [0,
  // kMaxOffset]. For example, running kMaxOffset - 3 with length 4 fails with TextTooLong.
  if (length > static_cast<std::uint64_t>(kMaxOffset - running)) {
    return std::unexpected(WriteError{Kind::TextTooLong, {}});
  }
  return running + static_cast<std::int64_t>(length);
}

Validity validity(std::span<const std::uint8_t> flags) {
  Validity v;
  // null_count counts the zero flags; when there are none, the bitmap stays absent.
  v.null_count = std::count(flags.begin(), flags.end(), std::uint8_t{0});
  if (v.null_count == 0) return v;
  // The emplaced bitmap uses the zero-filling constructor, so only present rows need their bit
  // set.
  v.bitmap.emplace(bitmap_bytes(flags.size()));
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != 0) set_bit(*v.bitmap, i);
  }
  return v;
}

Owned struct_node(std::span<const std::uint8_t> flags, std::vector<ArrayNode> children) {
  Validity v = validity(flags);
  Owned node;
  node.length = static_cast<std::int64_t>(flags.size());
  node.null_count = v.null_count;
  node.buffers.push_back(std::move(v.bitmap));
  node.children = std::move(children);
  return node;
}

std::expected<Owned, WriteError> failure_field(
    std::span<const std::vector<std::optional<FailureMarker>>> rows, std::size_t question,
    std::span<std::uint8_t> any_failed) {
  const std::size_t n = rows.size();
  std::vector<std::uint8_t> flags(n);
  std::vector<std::optional<std::string>> kinds(n);
  std::vector<std::optional<std::string>> causes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A row whose marker list is shorter than question, or whose marker is absent, did not fail
    // this question and stays null.
    if (rows[i].size() <= question || !rows[i][question]) continue;
    const FailureMarker& marker = *rows[i][question];
    flags[i] = 1;
    any_failed[i] = 1;
    kinds[i] = marker.kind;
    causes[i] = marker.cause;
  }
  auto kind = optional_texts(kinds);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto cause = optional_texts(causes);
  if (!cause) return std::unexpected(std::move(cause.error()));
  std::vector<ArrayNode> failed_children;
  failed_children.push_back(ArrayNode{std::move(*kind)});
  failed_children.push_back(ArrayNode{std::move(*cause)});
  std::vector<ArrayNode> question_children;
  // The question struct and its "failed" struct share the same flags, so both are null in rows
  // that did not fail. This nesting matches the schema Cells::schema builds for failures.
  question_children.push_back(ArrayNode{struct_node(flags, std::move(failed_children))});
  return struct_node(flags, std::move(question_children));
}

std::uint64_t Cells::rows() const noexcept {
  return std::visit([](const auto& c) -> std::uint64_t { return c.rows.size(); }, cells);
}

std::expected<Owned, WriteError> Cells::array(std::uint64_t first, std::uint64_t count) const {
  // The window is clipped to the cells' rows, so a request past the end gives a shorter or empty
  // array rather than an error.
  const auto [start, end] = window(rows(), first, count);
  const auto rows_of = [&](const auto& all) { return std::span(all).subspan(start, end - start); };
  return std::visit(
      [&]<class C>(const C& c) -> std::expected<Owned, WriteError> {
        if constexpr (std::is_same_v<C, Bool>) {
          return bool_array(rows_of(c.rows));
        } else if constexpr (std::is_same_v<C, Float64>) {
          return float_array(rows_of(c.rows));
        } else if constexpr (std::is_same_v<C, Int64>) {
          return int_array(rows_of(c.rows));
        } else if constexpr (std::is_same_v<C, Utf8>) {
          return optional_texts(rows_of(c.rows));
        } else if constexpr (std::is_same_v<C, List>) {
          return list_array(rows_of(c.rows));
        } else {
          static_assert(std::is_same_v<C, Failures>);
          return failures_array(c, rows_of(c.rows));
        }
      },
      cells);
}

std::expected<SchemaNode, WriteError> Cells::schema(std::string_view name) const {
  return std::visit(
      [&]<class C>(const C& c) -> std::expected<SchemaNode, WriteError> {
        if constexpr (std::is_same_v<C, Bool>) {
          // Formats follow the C data interface: "b" boolean, "g" float64, "l" int64, "u" utf8,
          // "+l" list and "+s" struct.
          return SchemaNode::leaf(name, "b");
        } else if constexpr (std::is_same_v<C, Float64>) {
          return SchemaNode::leaf(name, "g");
        } else if constexpr (std::is_same_v<C, Int64>) {
          return SchemaNode::leaf(name, "l");
        } else if constexpr (std::is_same_v<C, Utf8>) {
          return text_leaf(name);
        } else if constexpr (std::is_same_v<C, List>) {
          auto item = text_leaf("item");
          if (!item) return item;
          std::vector<SchemaNode> children;
          children.push_back(std::move(*item));
          // The list's one child is named "item", matching the child array that list_array builds.
          return SchemaNode::leaf(name, "+l", std::move(children));
        } else {
          static_assert(std::is_same_v<C, Failures>);
          std::vector<SchemaNode> questions;
          questions.reserve(c.questions.size());
          for (const std::string& question : c.questions) {
            auto kind = text_leaf("kind");
            if (!kind) return kind;
            auto cause = text_leaf("cause");
            if (!cause) return cause;
            std::vector<SchemaNode> marker;
            marker.push_back(std::move(*kind));
            marker.push_back(std::move(*cause));
            // Each question becomes a struct named for the question, holding one struct "failed"
            // with the text fields kind and cause.
            auto failed = SchemaNode::leaf("failed", "+s", std::move(marker));
            if (!failed) return failed;
            std::vector<SchemaNode> failed_only;
            failed_only.push_back(std::move(*failed));
            auto node = SchemaNode::leaf(question, "+s", std::move(failed_only));
            if (!node) return node;
            questions.push_back(std::move(*node));
          }
          return SchemaNode::leaf(name, "+s", std::move(questions));
        }
      },
      cells);
}

namespace {

// One cell per row of `rows`, of cells kind C, each made by `cell`.
template <class C, class Row, class Cell>
Cells per_row(std::span<const Row> rows, Cell cell) {
  C out;
  out.rows.reserve(rows.size());
  for (const Row& row : rows) out.rows.push_back(cell(row));
  return Cells{std::move(out)};
}

}  // namespace

Cells annotated(public_::question::Kind kind, std::span<const std::optional<Annotation>> answers) {
  using QuestionKind = public_::question::Kind;
  using Answer = std::optional<Annotation>;
  auto is = [](const Answer& a, AnnotationKind k) { return a && a->kind == k; };
  switch (kind) {
    case QuestionKind::Decide:
    case QuestionKind::Banded:
      return per_row<Cells::Bool>(answers, [&](const Answer& a) {
        // The byte is checked against Undecided's value before the cast, so bool_cell never gets a
        // value outside its switch. Any other annotation kind, or an out-of-range byte, gives a
        // null cell.
        const bool decided = is(a, AnnotationKind::Decision) &&
                             a->class_byte <= static_cast<std::uint8_t>(core::answer::Decision::Undecided);
        return decided ? bool_cell(static_cast<core::answer::Decision>(a->class_byte)) : BoolCell::Null;
      });
    case QuestionKind::Tag:
      return per_row<Cells::List>(answers, [&](const Answer& a) {
        // A row counts only when its annotation has the matching kind; any other kind, or no
        // annotation, gives a null row.
        return is(a, AnnotationKind::Tags) ? std::optional(a->labels) : std::nullopt;
      });
    case QuestionKind::Score:
      return per_row<Cells::Float64>(answers, [&](const Answer& a) {
        return is(a, AnnotationKind::Score) ? std::optional(a->score) : std::nullopt;
      });
    case QuestionKind::Choose:
    case QuestionKind::Rank:
    case QuestionKind::Find:
    case QuestionKind::FindNone:
      return per_row<Cells::Utf8>(answers, [&](const Answer& a) {
        // a->label is already optional, so a choice without a label is null as well.
        return is(a, AnnotationKind::Choice) ? a->label : std::nullopt;
      });
  }
  std::unreachable();
}

Cells annotated(std::span<const std::optional<public_::results::Answer>> answers) {
  return per_row<Cells::Bool>(answers, [](const std::optional<public_::results::Answer>& a) {
    return a ? bool_cell(a->decision) : BoolCell::Null;
  });
}

std::expected<Output, WriteError> column(std::string_view name, const Cells& cells) {
  // The schema is built before the array, so a refused name fails before any buffer is allocated.
  auto schema = cells.schema(name);
  if (!schema) return std::unexpected(std::move(schema.error()));
  auto array = cells.array(0, cells.rows());
  if (!array) return std::unexpected(std::move(array.error()));
  return Output{Output::Column{std::move(*schema), ArrayNode{std::move(*array)}}};
}

std::expected<Kept, WriteError> kept(const ffi::Imported& imported,
                                     std::span<const ArrowSchema* const> columns,
                                     std::span<const std::string> new_names) {
  Kept out;
  out.columns.reserve(columns.size());
  for (const ArrowSchema* column : columns) {
    // The first column whose copy is refused fails the whole call.
    auto copied = SchemaNode::copy(column, 0);
    if (!copied) return std::unexpected(std::move(copied.error()));
    out.columns.push_back(std::move(*copied));
  }
  for (const std::string& name : new_names) {
    for (const SchemaNode& column : out.columns) {
      // A column with no name never clashes. A clash reports the new name that is taken.
      if (column.name && *column.name == name) return std::unexpected(WriteError{Kind::NameTaken, name});
    }
  }
  auto metadata = schema::metadata(imported.schema().metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  out.metadata = std::move(*metadata);
  return out;
}

std::expected<Output, WriteError> frame(const std::shared_ptr<const ffi::Imported>& imported,
                                        Kept kept, const read::Frame& read,
                                        std::span<const std::pair<std::string, Cells>> new_columns) {
  // Kept columns come first and new ones follow in new_columns order, which is the same order each
  // batch's children take below.
  std::vector<SchemaNode> children = std::move(kept.columns);
  children.reserve(children.size() + new_columns.size());
  for (const auto& [name, cells] : new_columns) {
    auto node = cells.schema(name);
    if (!node) return std::unexpected(std::move(node.error()));
    children.push_back(std::move(*node));
  }
  Output::Frame out{SchemaNode::frame(std::move(children), std::move(kept.metadata)), {}};
  out.batches.reserve(read.batches.size());
  std::uint64_t row = 0;
  for (const read::Batch& batch : read.batches) {
    Owned node;
    node.length = batch.length;
    node.buffers.emplace_back(std::nullopt);  // no struct-level validity
    node.children.reserve(batch.arrays.size() + new_columns.size());
    for (const ArrowArray& column : batch.arrays) {
      // The reader refused any child that does not cover the batch's window
      // or whose offset is negative or passes 2^63 - 1 with it.
      VQ_DCHECK(column.length >= batch.offset + batch.length);
      VQ_DCHECK(column.offset >= 0 &&
                column.offset <= std::numeric_limits<std::int64_t>::max() - batch.offset - batch.length);
      Alias alias{imported, column};
      // The copied fields drop the producer's release callback and private data, so the alias
      // never carries the producer's release.
      alias.fields.release = nullptr;
      alias.fields.private_data = nullptr;
      alias.fields.length = batch.length;
      // The batch window is relative to the column's own offset. Column offset 5 with batch offset
      // 100 and length 50 gives an alias of offset 105 and length 50.
      alias.fields.offset = batch.offset + column.offset;
      // The producer's count describes the child's own extent; for a
      // narrower window it may be wrong, so it is then left to the consumer
      // to count (-1), unless it is 0, which holds for every window.
      const bool whole = batch.offset == 0 && batch.length == column.length;
      // For example, a 200-row column with 3 nulls, seen through batch offset 100 and length 50,
      // gets -1; seen whole, it keeps 3.
      if (column.null_count != 0 && !whole) alias.fields.null_count = -1;
      node.children.push_back(ArrayNode{std::move(alias)});
    }
    for (const auto& [name, cells] : new_columns) {
      // row is the cells index where this batch starts, so batches of 3 and 4 rows take cells rows
      // 0 to 2, then 3 to 6.
      auto array = cells.array(row, static_cast<std::uint64_t>(batch.length));
      if (!array) return std::unexpected(std::move(array.error()));
      node.children.push_back(ArrayNode{std::move(*array)});
    }
    out.batches.push_back(ArrayNode{std::move(node)});
    row += static_cast<std::uint64_t>(batch.length);
  }
  return Output{std::move(out)};
}

}  // namespace velquorin::py::arrow::write
