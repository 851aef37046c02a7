// Laying out schema and array trees, their release callbacks, and the
// stream over a column or a frame.
#include "arrow/out.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace velquorin::py::arrow::out {
namespace {

std::atomic<std::int64_t> keeps{0};

// The private data of one laid-out structure: its reference to the keep.
template <class K>
struct Ref {
  std::shared_ptr<K> keep;
};

// Hands each structure of `nodes` one reference to `keep` and its release
// callback. Every record is made before any structure is touched, so a
// failed allocation leaves no structure pointing at a record.
template <class K, class Node, class Release>
void share(std::shared_ptr<K> keep, std::deque<Node>& nodes, Release release) {
  std::vector<std::unique_ptr<Ref<K>>> refs;
  refs.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) refs.push_back(std::make_unique<Ref<K>>(Ref<K>{keep}));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].private_data = refs[i].release();
    nodes[i].release = release(i);
  }
}

template <class K, class Node>
void drop_ref(Node* node) noexcept {
  auto* ref = static_cast<Ref<K>*>(std::exchange(node->private_data, nullptr));
  node->release = nullptr;
  delete ref;  // the last reference frees the whole tree
}

// Copies the top structure out and leaves the keep's copy inert: from now
// on the target alone releases it.
template <class Node>
void hand_top(Node* top, Node* target) noexcept {
  *target = *top;
  top->release = nullptr;
  top->private_data = nullptr;
}

}  // namespace

SchemaKeep::SchemaKeep() { keeps.fetch_add(1); }
SchemaKeep::~SchemaKeep() { keeps.fetch_sub(1); }
Keep::Keep() { keeps.fetch_add(1); }
Keep::~Keep() { keeps.fetch_sub(1); }

std::int64_t live_keeps() noexcept { return keeps.load(); }

ArrowSchema* lay_out_schema(const write::SchemaNode& node, SchemaKeep& keep) {
  std::vector<ArrowSchema*> children;
  children.reserve(node.children.size());
  for (const write::SchemaNode& child : node.children) children.push_back(lay_out_schema(child, keep));
  ArrowSchema* dictionary = node.dictionary ? lay_out_schema(*node.dictionary, keep) : nullptr;
  ArrowSchema out{};
  out.format = keep.strings.emplace_back(node.format).c_str();
  out.name = node.name ? keep.strings.emplace_back(*node.name).c_str() : nullptr;
  out.metadata = node.metadata ? keep.metadata_blobs.emplace_back(*node.metadata).data() : nullptr;
  out.flags = node.flags;
  out.n_children = static_cast<std::int64_t>(children.size());
  if (!children.empty()) out.children = keep.child_tables.emplace_back(std::move(children)).data();
  out.dictionary = dictionary;
  return &keep.nodes.emplace_back(out);
}

void hand_schema(const write::SchemaNode& node, ArrowSchema* target) {
  auto keep = std::make_shared<SchemaKeep>();
  ArrowSchema* top = lay_out_schema(node, *keep);
  share(keep, keep->nodes, [](std::size_t) { return &schema_release; });
  hand_top(top, target);
}

ArrowArray* lay_out(write::ArrayNode node, Keep& keep) {
  ArrowArray out{};
  if (auto* alias = std::get_if<write::Alias>(&node.node)) {
    out = alias->fields;
    out.release = nullptr;
    out.private_data = nullptr;
    keep.imports.push_back(std::move(alias->import));
    keep.aliases.push_back(true);
    return &keep.nodes.emplace_back(out);
  }
  auto& owned = std::get<write::Owned>(node.node);
  std::vector<ArrowArray*> children;
  children.reserve(owned.children.size());
  for (write::ArrayNode& child : owned.children) children.push_back(lay_out(std::move(child), keep));
  std::vector<const void*> buffers;
  buffers.reserve(owned.buffers.size());
  keep.buffers.reserve(keep.buffers.size() + owned.buffers.size());
  for (std::optional<write::Buffer>& buffer : owned.buffers) {
    buffers.push_back(buffer ? keep.buffers.emplace_back(std::move(*buffer)).data() : nullptr);
  }
  out.length = owned.length;
  out.null_count = owned.null_count;
  out.offset = 0;
  out.n_buffers = static_cast<std::int64_t>(buffers.size());
  out.n_children = static_cast<std::int64_t>(children.size());
  out.buffers = keep.buffer_tables.emplace_back(std::move(buffers)).data();
  if (!children.empty()) out.children = keep.child_tables.emplace_back(std::move(children)).data();
  keep.aliases.push_back(false);
  return &keep.nodes.emplace_back(out);
}

void emit(write::ArrayNode node, ArrowArray* target) {
  auto keep = std::make_shared<Keep>();
  ArrowArray* top = lay_out(std::move(node), *keep);
  const std::vector<bool>& aliases = keep->aliases;
  share(keep, keep->nodes, [&](std::size_t i) { return aliases[i] ? &alias_release : &owned_release; });
  hand_top(top, target);
}

void schema_release(ArrowSchema* schema) noexcept {
  for (std::int64_t i = 0; i < schema->n_children; ++i) {
    ArrowSchema* child = schema->children[i];
    if (child->release != nullptr) child->release(child);
  }
  if (schema->dictionary != nullptr && schema->dictionary->release != nullptr) {
    schema->dictionary->release(schema->dictionary);
  }
  drop_ref<SchemaKeep>(schema);
}

void owned_release(ArrowArray* array) noexcept {
  for (std::int64_t i = 0; i < array->n_children; ++i) {
    ArrowArray* child = array->children[i];
    if (child->release != nullptr) child->release(child);
  }
  drop_ref<Keep>(array);
}

void alias_release(ArrowArray* array) noexcept {
  // The children and dictionary are the producer's: they are released with
  // the import, when its last handle goes.
  drop_ref<Keep>(array);
}

int out_schema(ArrowArrayStream* stream, ArrowSchema* target) noexcept {
  std::memset(target, 0, sizeof *target);
  try {
    hand_schema(static_cast<Out*>(stream->private_data)->schema, target);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int out_next(ArrowArrayStream* stream, ArrowArray* target) noexcept {
  std::memset(target, 0, sizeof *target);  // the end: a released array
  auto* out = static_cast<Out*>(stream->private_data);
  if (out->batches.empty()) return 0;
  try {
    write::ArrayNode batch = std::move(out->batches.front());
    out->batches.pop_front();
    emit(std::move(batch), target);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

const char* out_error(ArrowArrayStream*) noexcept { return nullptr; }

void out_release(ArrowArrayStream* stream) noexcept {
  stream->release = nullptr;
  // Batches never handed out go with it; their aliases let go of the import.
  delete static_cast<Out*>(std::exchange(stream->private_data, nullptr));
}

ArrowArrayStream make_stream(write::SchemaNode schema, std::vector<write::ArrayNode> batches) {
  auto out = std::make_unique<Out>();
  out->schema = std::move(schema);
  for (write::ArrayNode& batch : batches) out->batches.push_back(std::move(batch));
  ArrowArrayStream stream{};
  stream.get_schema = &out_schema;
  stream.get_next = &out_next;
  stream.get_last_error = &out_error;
  stream.release = &out_release;
  stream.private_data = out.release();
  return stream;
}

}  // namespace velquorin::py::arrow::out
