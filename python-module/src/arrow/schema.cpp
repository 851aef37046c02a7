// Schema nodes: the makers and the guarded copy of a producer's fields.
#include "arrow/schema.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "arrow/ffi.h"
#include "arrow/read.h"

namespace velquorin::py::arrow::write {

std::string WriteError::message() const {
  switch (kind) {
    case Kind::NulByte:
      return "the name '" + detail + "' holds a NUL byte";
    case Kind::TooDeep:
      return "a column's schema nests deeper than 64 levels";
    case Kind::TooManyFields:
      return "a column's schema names more than 65536 fields";
    case Kind::Unreadable:
      return "the column's buffers declare bytes this process cannot read";
    case Kind::NoFormat:
      return "an Arrow schema carries no format";
    case Kind::ForeignText:
      return detail;
    case Kind::Metadata:
      return "a column's Arrow metadata names lengths past its readable bytes or past 16 MiB";
    case Kind::TextTooLong:
      return "an answer column's text passes the 2 GiB a text column's offsets can name";
    case Kind::NameTaken:
      return "the frame already has a column named '" + detail + "'; rename it first";
  }
  std::unreachable();
}

}  // namespace velquorin::py::arrow::write

namespace velquorin::py::arrow::write::schema {
namespace {

using Kind = WriteError::Kind;

constexpr int kMaxDepth = 64;
// The nodes one copy may make. The depth alone does not bound a copy: a
// producer whose children share one node makes a few structures name
// exponentially many fields (3 shared children over 33 levels: 3^33).
constexpr std::uint64_t kMaxNodes = 65536;
constexpr std::int64_t kMaxPairs = 2097152;
constexpr std::uint64_t kMaxMetadata = 16777216;
// A table of this many child addresses no longer fits the address space.
constexpr std::uint64_t kMaxChildren = std::uint64_t{1} << 60;
constexpr std::uintptr_t kTop = std::numeric_limits<std::uintptr_t>::max();

std::unexpected<WriteError> refuse(Kind kind, std::string detail = {}) {
  return std::unexpected(WriteError{kind, std::move(detail)});
}

// Whether the `length` bytes at `at` lie below the end of the address space
// and are all mapped.
bool readable(std::uintptr_t at, std::uint64_t length) noexcept {
  if (length == 0) return true;
  if (length - 1 > kTop - at) return false;
  return ffi::mapped(at, at + (length - 1));
}

[[nodiscard]] std::expected<std::optional<std::string>, WriteError> foreign_text(const char* text) {
  auto read = read::c_text(text);
  if (!read) return refuse(Kind::ForeignText, read.error().message());
  return std::move(*read);
}

// The copy of `foreign` at `depth`, counting the nodes made so far of the
// whole copy in `made`.
std::expected<SchemaNode, WriteError> copy_node(const ArrowSchema* foreign, int depth,
                                                std::uint64_t& made);

}  // namespace

std::expected<SchemaNode, WriteError> SchemaNode::leaf(std::string_view name, std::string_view format,
                                                       std::vector<SchemaNode> children) {
  if (format.find('\0') != std::string_view::npos) return refuse(Kind::NulByte, std::string(format));
  if (name.find('\0') != std::string_view::npos) return refuse(Kind::NulByte, std::string(name));
  SchemaNode node;
  node.children = std::move(children);
  node.format = std::string(format);
  node.name = std::string(name);
  node.flags = ARROW_FLAG_NULLABLE;
  return node;
}

SchemaNode SchemaNode::frame(std::vector<SchemaNode> children, std::optional<std::string> metadata) {
  SchemaNode node;
  node.children = std::move(children);
  node.metadata = std::move(metadata);
  node.format = "+s";
  node.flags = 0;
  return node;
}

std::expected<SchemaNode, WriteError> SchemaNode::copy(const ArrowSchema* foreign, int depth) {
  std::uint64_t made = 0;
  return copy_node(foreign, depth, made);
}

namespace {

std::expected<SchemaNode, WriteError> copy_node(const ArrowSchema* foreign, int depth,
                                                std::uint64_t& made) {
  if (depth > kMaxDepth) return refuse(Kind::TooDeep);
  if (++made > kMaxNodes) return refuse(Kind::TooManyFields);
  const auto at = reinterpret_cast<std::uintptr_t>(foreign);
  if (foreign == nullptr || !readable(at, sizeof(ArrowSchema))) return refuse(Kind::Unreadable);
  // Copied out with memcpy: the producer's structure need not be aligned.
  ArrowSchema fields;
  std::memcpy(&fields, foreign, sizeof fields);

  SchemaNode node;
  if (fields.n_children > 0) {
    const auto count = static_cast<std::uint64_t>(fields.n_children);
    const auto table = reinterpret_cast<std::uintptr_t>(fields.children);
    if (table == 0 || count >= kMaxChildren || !readable(table, count * sizeof(void*))) {
      return refuse(Kind::Unreadable);
    }
    std::vector<const ArrowSchema*> children(count);
    std::memcpy(children.data(), fields.children, count * sizeof(void*));
    node.children.reserve(count);
    for (const ArrowSchema* child : children) {
      auto copied = copy_node(child, depth + 1, made);
      if (!copied) return std::unexpected(std::move(copied.error()));
      node.children.push_back(std::move(*copied));
    }
  }
  if (fields.dictionary != nullptr) {
    auto dictionary = copy_node(fields.dictionary, depth + 1, made);
    if (!dictionary) return std::unexpected(std::move(dictionary.error()));
    node.dictionary = std::make_unique<SchemaNode>(std::move(*dictionary));
  }
  auto format = foreign_text(fields.format);
  if (!format) return std::unexpected(std::move(format.error()));
  if (!*format) return refuse(Kind::NoFormat);
  node.format = std::move(**format);
  auto name = foreign_text(fields.name);
  if (!name) return std::unexpected(std::move(name.error()));
  node.name = std::move(*name);
  auto blob = schema::metadata(fields.metadata);
  if (!blob) return std::unexpected(std::move(blob.error()));
  node.metadata = std::move(*blob);
  node.flags = fields.flags;
  return node;
}

}  // namespace

std::expected<std::optional<std::string>, WriteError> metadata(const char* foreign) {
  if (foreign == nullptr) return std::optional<std::string>();
  const auto base = reinterpret_cast<std::uintptr_t>(foreign);
  const auto page = static_cast<std::uintptr_t>(getpagesize());
  // Bytes below `tested` are known mapped. A field's page is tested whole
  // (mincore answers for pages anyway), so a blob of many short pairs costs
  // one test per page rather than one per length field.
  std::uintptr_t tested = base;
  auto field = [&](std::uint64_t offset) -> std::optional<std::int32_t> {
    if (offset > kTop - base || 3 > kTop - (base + offset)) return std::nullopt;
    const std::uintptr_t first = base + offset;
    const std::uintptr_t last = first + 3;
    if (last >= tested) {
      const std::uintptr_t from = std::max(first, tested);
      // The pages of [from, last] and of [from, page_end] are the same.
      const std::uintptr_t page_end = last | (page - 1);
      if (!ffi::mapped(from, page_end)) return std::nullopt;
      tested = page_end == kTop ? kTop : page_end + 1;
    }
    std::int32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(first), sizeof value);
    return value;
  };

  const std::optional<std::int32_t> pairs = field(0);
  if (!pairs || *pairs < 0 || *pairs > kMaxPairs) return refuse(Kind::Metadata);
  std::uint64_t size = 4;
  for (std::int64_t i = 0; i < std::int64_t{*pairs} * 2; ++i) {
    const std::optional<std::int32_t> length = field(size);
    if (!length || *length < 0) return refuse(Kind::Metadata);
    size += 4 + static_cast<std::uint64_t>(*length);
    if (size > kMaxMetadata) return refuse(Kind::Metadata);
  }
  std::optional<std::string> blob = ffi::copied(foreign, size);
  if (!blob) return refuse(Kind::Metadata);
  return blob;
}

}  // namespace velquorin::py::arrow::write::schema
