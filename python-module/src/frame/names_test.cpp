// The recognition frame: its seven columns, one row per entity numbered by
// input row, offsets past 64 signed bits cut to the largest.
#include "frame/names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velquorin::py::frame::names {
namespace {

using arrow::write::ArrayNode;
using arrow::write::Output;
using arrow::write::Owned;
using public_::recognize::RecognizedEntity;

// Builds an entity whose length is end − start, with a fixed kind "person" and strength 0.5, so
// only the text and offsets vary between cases.
RecognizedEntity entity(std::string text, std::uint64_t start, std::uint64_t end) {
  return RecognizedEntity{std::move(text), start, end, end - start, "person", 0.5};
}

// The int64 values of child `column` of the frame's one batch.
std::vector<std::int64_t> int64s(const Owned& batch, std::size_t column) {
  // Buffer 1 of a primitive child is its values buffer; buffer 0 would be validity. The vector
  // reads exactly `length` int64 values from it.
  const auto& child = std::get<Owned>(batch.children.at(column).node);
  const auto* values = reinterpret_cast<const std::int64_t*>(child.buffers.at(1)->data());
  return std::vector<std::int64_t>(values, values + child.length);
}

// Runs every case through names() and checks the schema, the single batch, the row numbers, the
// starts and ends, and that no child reports nulls.
TEST(Names, ColumnsAndRows) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    EntityRows rows;
    std::vector<std::int64_t> row_numbers;
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> ends;
  };
  // The cases cover an empty input, inputs whose null and empty rows yield zero rows, numbering
  // that counts a skipped null row, entities kept in given order rather than sorted by start, and
  // clamping. Both kTop−1 and kTop exceed the int64 maximum, so start and end both become kMax.
  const Case cases[] = {
      {"no rows", {}, {}, {}, {}},
      {"only null rows and rows without entities", {std::nullopt, Entities{}}, {}, {}, {}},
      {"rows 1 and 3 around a null row",
       {Entities{entity("Ann", 0, 3)}, std::nullopt, Entities{entity("Bo", 4, 6)}}, {1, 3}, {0, 4}, {3, 6}},
      {"three entities of one row keep their order",
       {std::nullopt, Entities{entity("c", 9, 10), entity("a", 0, 1), entity("b", 5, 6)}}, {2, 2, 2},
       {9, 0, 5}, {10, 1, 6}},
      {"offsets past 64 signed bits", {Entities{entity("x", kTop - 1, kTop)}}, {1}, {kMax}, {kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // names() takes its rows by value, so each const case's rows are copied in.
    auto out = names(c.rows);
    ASSERT_TRUE(out) << out.error();
    const auto& frame = std::get<Output::Frame>(out->output);
    // The expected format strings follow the Arrow C data interface: "+s" is a struct, "l" is
    // int64, "u" is utf8 and "g" is float64.
    EXPECT_EQ(frame.schema.format, "+s");
    EXPECT_FALSE(frame.schema.metadata);
    std::vector<std::string> columns;
    std::vector<std::string> formats;
    for (const auto& child : frame.schema.children) {
      columns.push_back(*child.name);
      formats.push_back(child.format);
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"row", "text", "start", "end", "length", "kind", "strength"}));
    EXPECT_EQ(formats, (std::vector<std::string>{"l", "u", "l", "l", "l", "u", "g"}));
    ASSERT_EQ(frame.batches.size(), 1u);
    const auto& batch = std::get<Owned>(frame.batches[0].node);
    EXPECT_EQ(batch.length, static_cast<std::int64_t>(c.row_numbers.size()));
    EXPECT_EQ(batch.null_count, 0);
    // The single struct buffer is the validity slot, and it is left null.
    ASSERT_EQ(batch.buffers.size(), 1u);
    EXPECT_FALSE(batch.buffers[0]) << "no validity buffer";
    EXPECT_EQ(int64s(batch, 0), c.row_numbers);
    EXPECT_EQ(int64s(batch, 2), c.starts);
    EXPECT_EQ(int64s(batch, 3), c.ends);
    // Every one of the seven children must also have zero nulls.
    for (std::size_t i = 0; i < batch.children.size(); ++i) {
      EXPECT_EQ(std::get<Owned>(batch.children[i].node).null_count, 0) << i;
    }
  }
}

}  // namespace
}  // namespace velquorin::py::frame::names
