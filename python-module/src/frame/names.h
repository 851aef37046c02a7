// The result of recognizing the rows of a frame: a new frame with one row
// per entity found, in input-row order and, within a row, in the order
// found, with the columns "row" (the input row, counted from 1, null rows
// counted), "text", "start", "end", "length", "kind" and "strength". It
// holds none of the input's columns.
#pragma once

#include <expected>
#include <string>

#include "arrow/write.h"
#include "frame/nullable.h"

namespace velquorin::py::frame::names {

// The frame of `rows` (taken over; the texts move into the columns): one
// batch, no null rows, no metadata. Offsets past the largest signed 64-bit
// number become that number. A column that cannot be written gives its
// writer's sentence.
[[nodiscard]] std::expected<arrow::write::Output, std::string> names(EntityRows rows);

}  // namespace velquorin::py::frame::names
