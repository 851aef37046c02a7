// The recognition frame.
#include "frame/names.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velquorin::py::frame::names {

using arrow::write::ArrayNode;
using arrow::write::Cells;
using arrow::write::SchemaNode;

namespace {

// Turns an unsigned offset into a value for a signed 64-bit column; anything above the largest
// int64 becomes that largest value instead of wrapping negative. For example, 2^64−1 gives
// 9223372036854775807.
std::int64_t clamped(std::uint64_t offset) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(offset > kMax ? kMax : offset);
}

}  // namespace

// Fills seven parallel cell lists, one push into each per entity. All columns therefore have the
// same length, and a row's entities stay together in the order given.
std::expected<arrow::write::Output, std::string> names(EntityRows rows) {
  Cells::Int64 row, start, end, length;
  Cells::Utf8 text, kind;
  Cells::Float64 strength;
  std::int64_t number = 0;
  for (std::optional<Entities>& entities : rows) {
    // The number goes up before the null check, so null rows and rows without entities still use a
    // number. For rows {A, null, B}, the entities of B get row 3.
    ++number;
    if (!entities) continue;
    for (auto& entity : *entities) {
      row.rows.push_back(number);
      text.rows.emplace_back(std::move(entity.text));
      start.rows.push_back(clamped(entity.start));
      end.rows.push_back(clamped(entity.end));
      length.rows.push_back(clamped(entity.length));
      kind.rows.emplace_back(std::move(entity.kind));
      strength.rows.emplace_back(entity.strength);
    }
  }
  // The count of entities, which is the length of every column and of the struct batch.
  const std::uint64_t count = row.rows.size();
  const std::pair<std::string_view, Cells> columns[] = {
      {"row", Cells{std::move(row)}},       {"text", Cells{std::move(text)}},
      {"start", Cells{std::move(start)}},   {"end", Cells{std::move(end)}},
      {"length", Cells{std::move(length)}}, {"kind", Cells{std::move(kind)}},
      {"strength", Cells{std::move(strength)}},
  };
  std::vector<SchemaNode> schemas;
  std::vector<ArrayNode> arrays;
  // Schemas and arrays are built in the fixed column order. The first column that fails returns
  // its writer's message, and no partial frame is returned.
  for (const auto& [name, cells] : columns) {
    auto schema = cells.schema(name);
    if (!schema) return std::unexpected(schema.error().message());
    auto array = cells.array(0, count);
    if (!array) return std::unexpected(array.error().message());
    schemas.push_back(std::move(*schema));
    arrays.push_back(ArrayNode{std::move(*array)});
  }
  // No entity row is null: the struct has no validity buffer.
  const std::vector<std::uint8_t> present(count, 1);
  // A single batch: one struct node whose children are the seven arrays, in schema order.
  std::vector<ArrayNode> batches;
  batches.push_back(ArrayNode{arrow::write::struct_node(present, std::move(arrays))});
  // No frame metadata is set (nullopt), as the test checks.
  return arrow::write::Output{arrow::write::Output::Frame{
      SchemaNode::frame(std::move(schemas), std::nullopt), std::move(batches)}};
}

}  // namespace velquorin::py::frame::names
