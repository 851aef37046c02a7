// The schema trees of exported Arrow data: one node per field, in the shape
// of the C data interface's ArrowSchema, made as a nullable leaf for a new
// column, as the top-level struct of a frame, or as a guarded copy of a
// producer's field (an input column exported again under its own schema).
//
// A copy tests every foreign byte with the memory checks of ffi.h before it
// reads it, and copies everything it keeps: no node points into foreign
// memory once it is made. Nodes are plain values: no lock, no interpreter.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/abi.h"

namespace velquorin::py::arrow::write {

// Why an answer column, a frame or a schema copy was not written; one
// sentence per kind.
struct [[nodiscard]] WriteError {
  enum class Kind {
    NulByte,        // `detail`: the name or format holding the NUL
    TooDeep,        // a copied schema nests past 64 levels
    TooManyFields,  // a copied schema makes more than 65536 nodes
    Unreadable,     // a foreign structure or child table is not mapped
    NoFormat,       // a foreign schema without a format
    ForeignText,    // `detail`: the reader's sentence for a foreign string
    Metadata,       // foreign metadata past its bytes or past 16 MiB
    TextTooLong,    // 32-bit offsets cannot name the column's text
    NameTaken,      // `detail`: the new column's name
  };
  Kind kind;
  std::string detail;

  std::string message() const;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

}  // namespace velquorin::py::arrow::write

namespace velquorin::py::arrow::write::schema {

// One field. Owns its texts, blob, children and dictionary.
struct SchemaNode {
  std::vector<SchemaNode> children;
  // The C data interface's metadata encoding, byte for byte.
  std::optional<std::string> metadata;
  // No NUL inside; laid out with its terminating NUL.
  std::string format;
  // Absent for a frame's top node; no NUL inside.
  std::optional<std::string> name;
  std::int64_t flags = 0;
  // Only copies of dictionary-encoded fields have one.
  std::unique_ptr<SchemaNode> dictionary;

  // A nullable field (flags 2) without metadata; NulByte naming the format
  // or the name that holds a NUL.
  [[nodiscard]] static std::expected<SchemaNode, WriteError> leaf(
      std::string_view name, std::string_view format, std::vector<SchemaNode> children = {});
  // A frame's top struct "+s": no name, flags 0.
  static SchemaNode frame(std::vector<SchemaNode> children, std::optional<std::string> metadata);
  // A copy of the producer's field at `foreign` and its whole subtree;
  // `depth` is 0 for an input column, and no copied node may lie more than
  // 64 levels below it. One copy makes at most 65536 nodes, children and
  // dictionaries included: a producer's structures may share children, and
  // each path to a shared node is copied on its own. Flags pass through
  // unchanged.
  [[nodiscard]] static std::expected<SchemaNode, WriteError> copy(const ArrowSchema* foreign,
                                                                  int depth);
};

// A copy of a foreign metadata blob: absent for a null pointer; Metadata
// when a count or length is negative, there are more than 2097152 pairs,
// the blob passes 16777216 bytes, or any byte of it is not mapped.
[[nodiscard]] std::expected<std::optional<std::string>, WriteError> metadata(const char* foreign);

}  // namespace velquorin::py::arrow::write::schema
