#include "arrow/out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "arrow/read.h"
#include "arrow/testing/producer.h"

namespace velquorin::py::arrow::out {
namespace {

using test::arrow::Made;
using test::arrow::ReleaseLog;
using write::ArrayNode;
using write::Cells;
using write::SchemaNode;

// A column of two rows with a child ("+l" with its "item") and a null row.
write::Output::Column list_column() {
  const Cells cells{Cells::List{{std::vector<std::string>{"a", "bc"}, std::nullopt}}};
  auto out = write::column("tags", cells);
  return std::move(std::get<write::Output::Column>(out->output));
}

std::string item_text(const ArrowArray& item, int row) {
  std::int32_t from, to;
  std::memcpy(&from, static_cast<const char*>(item.buffers[1]) + 4 * row, 4);
  std::memcpy(&to, static_cast<const char*>(item.buffers[1]) + 4 * (row + 1), 4);
  return std::string(static_cast<const char*>(item.buffers[2]) + from, to - from);
}

// Moves a child out of its tree as a consumer does: a bitwise copy, then the
// tree's slot marked released.
ArrowArray move_child(ArrowArray& parent, int i) {
  ArrowArray moved = *parent.children[i];
  parent.children[i]->release = nullptr;
  return moved;
}

class ArrowOut : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = live_keeps(); }
  // Every tree laid out in a test is freed by its end, exactly once (a
  // second free would also trip the sanitizer builds).
  void TearDown() override { EXPECT_EQ(live_keeps(), baseline_); }
  std::int64_t baseline_ = 0;
};

TEST_F(ArrowOut, LaysOutAColumn) {
  write::Output::Column column = list_column();
  ArrowSchema schema{};
  hand_schema(column.schema, &schema);
  EXPECT_STREQ(schema.format, "+l");
  EXPECT_STREQ(schema.name, "tags");
  EXPECT_EQ(schema.flags, ARROW_FLAG_NULLABLE);
  ASSERT_EQ(schema.n_children, 1);
  EXPECT_STREQ(schema.children[0]->name, "item");
  EXPECT_EQ(schema.metadata, nullptr);
  EXPECT_EQ(schema.dictionary, nullptr);
  ArrowArray array{};
  emit(std::move(column.array), &array);
  EXPECT_EQ(array.length, 2);
  EXPECT_EQ(array.null_count, 1);
  EXPECT_EQ(array.offset, 0);
  EXPECT_EQ(array.n_buffers, 2);
  ASSERT_NE(array.buffers[0], nullptr);
  ASSERT_EQ(array.n_children, 1);
  const ArrowArray& item = *array.children[0];
  EXPECT_EQ(item.length, 2);
  EXPECT_EQ(item.buffers[0], nullptr);  // an absent validity bitmap
  EXPECT_EQ(item_text(item, 1), "bc");
  EXPECT_EQ(array.dictionary, nullptr);
  schema.release(&schema);
  EXPECT_EQ(schema.release, nullptr);
  array.release(&array);
  EXPECT_EQ(array.release, nullptr);
}

TEST_F(ArrowOut, ReleasesChildrenBeforeOrAfterTheParent) {
  // A child moved out and released first.
  write::Output::Column first = list_column();
  ArrowArray a{};
  emit(std::move(first.array), &a);
  ArrowArray child = move_child(a, 0);
  child.release(&child);
  a.release(&a);

  // A child moved out, read after the parent's release, released last.
  write::Output::Column second = list_column();
  ArrowArray b{};
  emit(std::move(second.array), &b);
  ArrowArray later = move_child(b, 0);
  b.release(&b);
  EXPECT_EQ(item_text(later, 0), "a");
  EXPECT_GT(live_keeps(), baseline_);
  later.release(&later);

  // The same for a schema tree.
  ArrowSchema s{};
  hand_schema(second.schema, &s);
  ArrowSchema item = *s.children[0];
  s.children[0]->release = nullptr;
  s.release(&s);
  EXPECT_STREQ(item.name, "item");
  item.release(&item);
}

TEST_F(ArrowOut, SchemaTreesAreIndependent) {
  SchemaNode node = SchemaNode::frame({}, std::string("\0\0\0\0", 4));
  ArrowSchema one{}, two{};
  hand_schema(node, &one);
  hand_schema(node, &two);
  EXPECT_NE(one.format, two.format);
  EXPECT_EQ(std::memcmp(one.metadata, "\0\0\0\0", 4), 0);
  EXPECT_EQ(one.name, nullptr);
  EXPECT_EQ(one.children, nullptr);
  one.release(&one);
  EXPECT_STREQ(two.format, "+s");
  two.release(&two);
}

TEST_F(ArrowOut, StreamOfOneColumnBatch) {
  write::Output::Column column = list_column();
  ArrowArrayStream stream = make_stream(std::move(column.schema), [&] {
    std::vector<ArrayNode> batches;
    batches.push_back(std::move(column.array));
    return batches;
  }());
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  ArrowArray batch{};
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  ASSERT_NE(batch.release, nullptr);
  for (int i = 0; i < 3; ++i) {  // the end, and again the end
    ArrowArray end;
    std::memset(&end, 0xff, sizeof end);
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
  }
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  // Releasing the stream first leaves the batch readable.
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_EQ(item_text(*batch.children[0], 1), "bc");
  batch.release(&batch);
  schema.release(&schema);
}

TEST_F(ArrowOut, FrameWithoutBatchesEndsAtOnce) {
  ArrowArrayStream stream = make_stream(SchemaNode::frame({}, std::nullopt), {});
  ArrowArray end{};
  end.release = &owned_release;
  ASSERT_EQ(stream.get_next(&stream, &end), 0);
  EXPECT_EQ(end.release, nullptr);
  stream.release(&stream);
}

TEST_F(ArrowOut, ConcurrentReleasesOfOneTree) {
  for (int round = 0; round < 200; ++round) {
    write::Output::Column column = list_column();
    ArrowArray parent{};
    emit(std::move(column.array), &parent);
    ArrowArray child = move_child(parent, 0);
    ArrowSchema schema{};
    hand_schema(column.schema, &schema);
    ArrowSchema item = *schema.children[0];
    schema.children[0]->release = nullptr;
    std::thread other([&] {
      child.release(&child);
      schema.release(&schema);
    });
    parent.release(&parent);
    item.release(&item);
    other.join();
  }
}

// An imported frame of two batches whose producer logs its releases.
struct ImportedFrame {
  std::shared_ptr<ReleaseLog> log = std::make_shared<ReleaseLog>();
  std::shared_ptr<const ffi::Imported> imported;
  read::Frame read;

  ImportedFrame() {
    test::arrow::StreamScript script;
    script.column = "text";
    script.batches = {{"a", "b"}, {"c"}};
    ArrowArrayStream stream = test::arrow::make_stream(Made{log}, script);
    auto taken = ffi::Imported::take(&stream, false);
    EXPECT_TRUE(taken->drain());
    imported = std::make_shared<const ffi::Imported>(std::move(*taken));
    read = *read::frame(*imported, "text");
  }
};

TEST_F(ArrowOut, AliasesKeepTheImportUntilTheirLastRelease) {
  ImportedFrame f;
  auto kept = write::kept(*f.imported, f.read.columns, std::vector<std::string>{"n"});
  ASSERT_TRUE(kept);
  std::vector<std::pair<std::string, Cells>> added;
  added.emplace_back("n", Cells{Cells::Int64{{1, 2, 3}}});
  auto out = write::frame(f.imported, std::move(*kept), f.read, added);
  ASSERT_TRUE(out);
  auto& frame = std::get<write::Output::Frame>(out->output);
  f.imported.reset();
  const void* producer_buffer = f.read.batches[0].arrays[0].buffers[2];

  ArrowArrayStream stream = make_stream(std::move(frame.schema), std::move(frame.batches));
  ArrowArray first{};
  ASSERT_EQ(stream.get_next(&stream, &first), 0);
  ArrowArray text = move_child(first, 0);
  EXPECT_EQ(text.buffers[2], producer_buffer);  // no byte copied
  // The parent, the stream (with its batch never handed out) and then the
  // alias: the producer's frame goes with the alias, released once.
  first.release(&first);
  stream.release(&stream);
  EXPECT_EQ(f.log->count(), 0u);
  EXPECT_EQ(text.release, &alias_release);
  text.release(&text);
  EXPECT_EQ(f.log->count(), 4u);  // two arrays, the schema, the stream
}

}  // namespace
}  // namespace velquorin::py::arrow::out
