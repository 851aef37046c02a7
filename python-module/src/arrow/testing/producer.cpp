// The test producer: every structure owns its buffers through private_data,
// and its release callback logs itself, frees them and marks it released.
#include "arrow/testing/producer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace velquorin::test::arrow {

void ReleaseLog::add(std::string call) {
  // Release callbacks may run on any thread, and on_release runs on the releasing one, so every
  // access locks mutex_.
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> ReleaseLog::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller can inspect it while releases continue.
  return calls_;
}

std::size_t ReleaseLog::count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

void ReleaseLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

namespace {

void settle(const Made& made, std::string call) {
  // on_release runs first and the log entry comes last, so a test that sees the entry knows the
  // hook and the sleep have both finished.
  if (made.on_release) made.on_release();
  if (made.release_sleep.count() > 0) std::this_thread::sleep_for(made.release_sleep);
  if (made.log) made.log->add(std::move(call));
}

// Two pages of the producer's own: the first readable, the second made
// PROT_NONE or unmapped, so that text can end right before it.
class Guarded {
 public:
  Guarded(bool unmap_second) : page_(static_cast<std::size_t>(getpagesize())) {
    void* at = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mmap leaves base_ null. place then gives nullptr, and the destructor unmaps
    // nothing.
    base_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
    if (base_ == nullptr) return;
    if (unmap_second) {
      munmap(base_ + page_, page_);
      second_mapped_ = false;
    } else {
      mprotect(base_ + page_, page_, PROT_NONE);
    }
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() {
    // When the constructor unmapped the second page, only the first page is still ours to unmap.
    if (base_ != nullptr) munmap(base_, second_mapped_ ? 2 * page_ : page_);
  }
  // Copies `bytes` to the end of the readable page and gives where they start.
  char* place(std::string_view bytes) {
    if (base_ == nullptr || bytes.size() > page_) return nullptr;
    // The bytes end exactly at the page boundary, so any read past their last byte touches the
    // guarded page. Bytes longer than a page give nullptr instead.
    char* at = base_ + page_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

 private:
  std::size_t page_;
  char* base_ = nullptr;
  bool second_mapped_ = true;
};

// Owns every string and table the schema points at. The format and name pointers come from these
// strings, so they stay valid until release_schema deletes the data.
struct SchemaData {
  Made made;
  std::string format;
  std::string name;
  std::string child_format;
  std::string child_name;
  ArrowSchema child{};
  // Points at the member child. The SchemaData lives on the heap and never moves, so this pointer
  // stays valid.
  ArrowSchema* children[1] = {&child};
  std::unique_ptr<Guarded> guarded{};
};

// The child's memory belongs to the parent's SchemaData, so releasing the child only marks it
// released.
void release_child_schema(ArrowSchema* schema) { schema->release = nullptr; }

void release_schema(ArrowSchema* schema) {
  auto* data = static_cast<SchemaData*>(schema->private_data);
  // settle reads data->made, so it must run before the delete. Clearing release afterwards marks
  // the structure released.
  settle(data->made, "schema");
  delete data;
  schema->release = nullptr;
}

struct ArrayData {
  Made made;
  std::string label;
  std::vector<std::uint8_t> validity;
  std::vector<std::int32_t> offsets;
  std::string values;
  const void* buffers[3] = {};
  // A frame's struct array: its one child, and the struct's buffer table.
  ArrowArray child{};
  ArrowArray* children[1] = {&child};
  const void* struct_buffers[1] = {nullptr};
  std::unique_ptr<Guarded> guarded{};
};

void release_child_array(ArrowArray* array) { array->release = nullptr; }

void release_array(ArrowArray* array) {
  auto* data = static_cast<ArrayData*>(array->private_data);
  settle(data->made, data->label);
  delete data;
  array->release = nullptr;
}

// The text array's fields into `out`, its buffers in `data`.
void fill_text(ArrayData& data, const Texts& rows, ArrowArray& out) {
  std::int64_t nulls = 0;
  data.offsets.push_back(0);
  // One bit per row, all clear until a present row sets its own. For example, rows {"ab", null,
  // "c"} give values "abc", offsets 0, 2, 2, 3, validity byte 5 and one null.
  data.validity.assign((rows.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]) {
      data.values += *rows[i];
      data.validity[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else {
      ++nulls;
    }
    data.offsets.push_back(static_cast<std::int32_t>(data.values.size()));
  }
  // Without a null row the validity buffer is null, as the interface allows.
  data.buffers[0] = nulls > 0 ? data.validity.data() : nullptr;
  data.buffers[1] = data.offsets.data();
  data.buffers[2] = data.values.data();
  switch (data.made.hostile) {
    case Hostile::UnmappedValues:
      data.buffers[2] = reinterpret_cast<const void*>(0x1000);  // below any mapping
      break;
    case Hostile::OffsetsPastValues:
      // The values end a page whose next page is unmapped; the last offset
      // claims 64 bytes more.
      data.guarded = std::make_unique<Guarded>(true);
      data.buffers[2] = data.guarded->place(data.values);
      // Only the last offset is raised, so the final row claims 64 bytes past where the placed
      // values end.
      data.offsets.back() += 64;
      break;
    case Hostile::None:
    case Hostile::FormatBeforeGuard:
      break;
  }
  out.length = static_cast<std::int64_t>(rows.size());
  out.null_count = nulls;
  out.offset = 0;
  out.n_buffers = 3;
  out.n_children = 0;
  out.buffers = data.buffers;
}

}  // namespace

ArrowSchema make_schema(const Made& made, const std::string& format, std::optional<std::string> column) {
  // Members are initialized in declaration order: made, format, name, child format, child name.
  // With a column, the top becomes "+s" and the given format moves to the child.
  auto* data = new SchemaData{made, column ? "+s" : format, "", format, column.value_or("")};
  ArrowSchema schema{};
  schema.format = data->format.c_str();
  if (made.hostile == Hostile::FormatBeforeGuard) {
    data->guarded = std::make_unique<Guarded>(false);
    // The terminating NUL is placed too, so it is the last readable byte before the PROT_NONE
    // page.
    const std::string terminated = data->format + '\0';
    schema.format = data->guarded->place(terminated);
  }
  schema.name = data->name.c_str();
  schema.flags = ARROW_FLAG_NULLABLE;
  if (column) {
    data->child.format = data->child_format.c_str();
    data->child.name = data->child_name.c_str();
    data->child.flags = ARROW_FLAG_NULLABLE;
    data->child.release = release_child_schema;
    // The frame's top struct is not nullable, while its child is.
    schema.flags = 0;
    schema.n_children = 1;
    schema.children = data->children;
  }
  schema.release = release_schema;
  schema.private_data = data;
  return schema;
}

ArrowArray make_array(const Made& made, const Texts& rows, int label, bool frame) {
  auto* data = new ArrayData{};
  data->made = made;
  data->label = "array " + std::to_string(label);
  ArrowArray array{};
  if (frame) {
    // The text column fills the embedded child. The struct itself has one buffer, a null validity,
    // and its null count stays 0 from array{}.
    fill_text(*data, rows, data->child);
    data->child.release = release_child_array;
    array.length = data->child.length;
    array.n_buffers = 1;
    array.buffers = data->struct_buffers;
    array.n_children = 1;
    array.children = data->children;
  } else {
    fill_text(*data, rows, array);
  }
  array.release = release_array;
  array.private_data = data;
  return array;
}

namespace {

struct StreamData {
  Made made;
  StreamScript script;
  int calls = 0;  // get_next calls so far
};

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* data = static_cast<StreamData*>(stream->private_data);
  switch (data->script.fail) {
    case StreamScript::Fail::Schema:
      return EIO;
    case StreamScript::Fail::SchemaLeftReleased:
      return 0;
    case StreamScript::Fail::None:
    case StreamScript::Fail::NoGetSchema:
    case StreamScript::Fail::Next:
    case StreamScript::Fail::NoGetNext:
      break;
  }
  *out = make_schema(data->made, "u", data->script.column);
  return 0;
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* data = static_cast<StreamData*>(stream->private_data);
  // calls is incremented before any check, so call is the 0-based index of this get_next call, and
  // fail_at counts the failing call too. After a failure at call k, the next call gives batch k +
  // 1, labelled k + 1.
  const int call = data->calls++;
  if (data->script.fail == StreamScript::Fail::Next && call == data->script.fail_at) return EIO;
  if (call >= static_cast<int>(data->script.batches.size())) {
    // A null release in out marks the end of the stream; every later call returns the same end.
    out->release = nullptr;
    return 0;
  }
  *out = make_array(data->made, data->script.batches[call], call, data->script.column.has_value());
  return 0;
}

const char* get_last_error(ArrowArrayStream* stream) {
  auto* data = static_cast<StreamData*>(stream->private_data);
  switch (data->script.text) {
    case StreamScript::Text::Null:
      return nullptr;
    case StreamScript::Text::NotUtf8:
      return "\xff\xfe not text";
    case StreamScript::Text::Given:
    case StreamScript::Text::NoCallback:
      break;
  }
  // The error string lives in StreamData, so the returned pointer stays valid until the stream is
  // released.
  return data->script.error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
  auto* data = static_cast<StreamData*>(stream->private_data);
  settle(data->made, "stream");
  delete data;
  stream->release = nullptr;
}

}  // namespace

ArrowArrayStream make_stream(const Made& made, StreamScript script) {
  ArrowArrayStream stream{};
  // A Fail or Text value that names a missing callback leaves that callback null. The other values
  // keep the callback and act inside it.
  const bool no_schema = script.fail == StreamScript::Fail::NoGetSchema;
  const bool no_next = script.fail == StreamScript::Fail::NoGetNext;
  const bool no_text = script.text == StreamScript::Text::NoCallback;
  stream.get_schema = no_schema ? nullptr : get_schema;
  stream.get_next = no_next ? nullptr : get_next;
  stream.get_last_error = no_text ? nullptr : get_last_error;
  stream.release = release_stream;
  // StreamData takes the script by move and is freed only by release_stream.
  stream.private_data = new StreamData{made, std::move(script)};
  return stream;
}

}  // namespace velquorin::test::arrow
