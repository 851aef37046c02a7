// Exported Arrow data laid out as the C data interface's structures: one
// keep per laid-out tree owns every structure, table, string and buffer of
// it, and each structure's private_data holds one reference to the keep
// (an atomic count), so that a consumer may release the structures of a
// tree on any thread, in any order, child before parent or after, and the
// last release frees the tree.
//
// The top structure's memory belongs to whoever received it; the keep's
// copy of it is left inert once copied out. No callback here calls into the
// interpreter or takes a lock: capsules live in the module (arrow/host/).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "arrow/abi.h"
#include "arrow/write.h"

namespace velquorin::py::arrow::out {

// Everything one laid-out schema tree owns.
struct SchemaKeep {
  std::deque<ArrowSchema> nodes;
  std::deque<std::vector<ArrowSchema*>> child_tables;
  std::deque<std::string> strings;
  std::deque<std::string> metadata_blobs;

  SchemaKeep();
  ~SchemaKeep();
  SchemaKeep(const SchemaKeep&) = delete;
  SchemaKeep& operator=(const SchemaKeep&) = delete;
};

// Everything one laid-out array tree owns.
struct Keep {
  std::deque<ArrowArray> nodes;
  std::deque<std::vector<const void*>> buffer_tables;
  std::deque<std::vector<ArrowArray*>> child_tables;
  std::vector<write::Buffer> buffers;
  std::vector<std::shared_ptr<const ffi::Imported>> imports;
  // Per structure of `nodes`: whether it was laid out from an alias node.
  std::vector<bool> aliases;

  Keep();
  ~Keep();
  Keep(const Keep&) = delete;
  Keep& operator=(const Keep&) = delete;
};

// How many keeps of either kind exist in the process: the tests check that
// every tree is freed, and freed once.
std::int64_t live_keeps() noexcept;

// Lays out `node` and its subtree into `keep`, children and dictionary
// first; gives the node's structure (inside the keep).
ArrowSchema* lay_out_schema(const write::SchemaNode& node, SchemaKeep& keep);
// A fresh tree of `node` with its top in `target`; the node can be laid out
// any number of times, each an independent tree.
void hand_schema(const write::SchemaNode& node, ArrowSchema* target);

ArrowArray* lay_out(write::ArrayNode node, Keep& keep);
// Lays out `node` as a fresh tree with its top in `target`. Owned buffers
// move into the tree; alias nodes hand their import handles to it.
void emit(write::ArrayNode node, ArrowArray* target);

// The private data of an exported stream: the schema and the batches not
// yet handed out, first in first out.
struct Out {
  write::SchemaNode schema;
  std::deque<write::ArrayNode> batches;
};

// A stream over `schema` and `batches`: get_schema gives an independent
// tree each call, get_next the batches in order and then the end (a
// released array) on every later call, get_last_error null. A callback
// that runs out of memory returns ENOMEM and leaves its target released.
// One consumer thread at a time, as the stream interface says.
ArrowArrayStream make_stream(write::SchemaNode schema, std::vector<write::ArrayNode> batches);

// The stream's callbacks.
int out_schema(ArrowArrayStream* stream, ArrowSchema* target) noexcept;
int out_next(ArrowArrayStream* stream, ArrowArray* target) noexcept;
const char* out_error(ArrowArrayStream* stream) noexcept;
void out_release(ArrowArrayStream* stream) noexcept;

// The release callbacks of laid-out structures.
void schema_release(ArrowSchema* schema) noexcept;
void owned_release(ArrowArray* array) noexcept;
void alias_release(ArrowArray* array) noexcept;

}  // namespace velquorin::py::arrow::out
