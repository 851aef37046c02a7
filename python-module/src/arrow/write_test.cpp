/*
 * Tests the writing side by round trip: each `Cells` kind is exported over a set of windows, the
 * resulting owned node's buffers are decoded back into printable strings, and these are compared
 * with strings made straight from the cells. `presence` checks the validity rules every node must
 * keep and is the base that `texts` and `decoded` build on, while `expected` gives the same
 * printable form from the rows alone. Further tests pin the zero-byte buffer address, the 32-bit
 * offset limit, the nesting of the failure column, each schema, the conversion of annotated
 * answers, and the name check and aliasing of a frame built by hand through `HandFrame`.
 */
#include "arrow/write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace velquorin::py::arrow::write {
namespace {

using Texts = std::vector<std::optional<std::string>>;

// An empty string on success, so one expected message covers both the cases that must pass and
// those that must fail.
std::string message_of(const auto& result) { return result ? "" : result.error().message(); }

const Owned& owned(const ArrayNode& node) { return std::get<Owned>(node.node); }

// Reads the i-th value of type T with memcpy, so nothing is assumed about the buffer's alignment
// for T; the check records a failure when the read would pass the buffer's end.
template <class T>
T at(const Buffer& buffer, std::size_t i) {
  EXPECT_LE((i + 1) * sizeof(T), buffer.size());
  T value;
  std::memcpy(&value, buffer.data() + i * sizeof(T), sizeof(T));
  return value;
}

bool bit(const Buffer& bitmap, std::size_t i) {
  // Bits are least significant first: row i is bit i % 8 of byte i / 8, so row 9 is bit 1 of byte
  // 1.
  return (static_cast<unsigned>(bitmap.data()[i / 8]) >> (i % 8)) & 1u;
}

// Which rows are present, after checking the validity rules: a bitmap only
// with a null row, of (n + 7) / 8 bytes, its bits past the last row zero,
// agreeing with the null count.
std::vector<bool> presence(const Owned& node) {
  const auto n = static_cast<std::size_t>(node.length);
  std::vector<bool> present(n, true);
  EXPECT_FALSE(node.buffers.empty());
  const std::optional<Buffer>& bitmap = node.buffers[0];
  // The bitmap must exist exactly when the null count is nonzero; a column with no null row has
  // none.
  EXPECT_EQ(bitmap.has_value(), node.null_count != 0);
  if (!bitmap) return present;
  // One bit per row rounded up to whole bytes: 10 rows need 2 bytes, 8 rows need 1.
  EXPECT_EQ(bitmap->size(), (n + 7) / 8);
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    present[i] = bit(*bitmap, i);
    nulls += present[i] ? 0 : 1;
  }
  // Padding bits after the last row must be zero: with 10 rows, bits 10 to 15 of the 16.
  for (std::size_t i = n; i < bitmap->size() * 8; ++i) { EXPECT_FALSE(bit(*bitmap, i)) << "bit " << i; }
  EXPECT_EQ(nulls, node.null_count);
  return present;
}

// The texts of a utf8 node: n + 1 offsets from 0, never decreasing, the
// data exactly as long as the last offset.
Texts texts(const Owned& node) {
  EXPECT_EQ(node.buffers.size(), 3u);
  EXPECT_TRUE(node.children.empty());
  const std::vector<bool> present = presence(node);
  // Both buffers are dereferenced unchecked, so a utf8 node must always carry its offsets and data
  // even when every row is null.
  const Buffer& offsets = *node.buffers[1];
  const Buffer& data = *node.buffers[2];
  // n rows need n + 1 int32 offsets of 4 bytes each.
  EXPECT_EQ(offsets.size(), (present.size() + 1) * 4);
  EXPECT_EQ(at<std::int32_t>(offsets, 0), 0);
  Texts out;
  for (std::size_t i = 0; i < present.size(); ++i) {
    const auto from = at<std::int32_t>(offsets, i);
    const auto to = at<std::int32_t>(offsets, i + 1);
    EXPECT_LE(from, to);
    // A null row must take no bytes of the data buffer.
    if (!present[i]) { EXPECT_EQ(from, to); }
    out.push_back(present[i] ? std::optional<std::string>(std::in_place,
                                                          reinterpret_cast<const char*>(data.data()) + from, to - from)
                             : std::nullopt);
  }
  EXPECT_EQ(static_cast<std::size_t>(at<std::int32_t>(offsets, present.size())), data.size());
  // Even a data buffer of zero bytes must have a non-null pointer, as the C data interface
  // requires of a present buffer.
  EXPECT_NE(data.data(), nullptr);
  return out;
}

// A printable form of any kind's window, the same for the cells and for
// the node decoded back: "-" for a null row.
std::vector<std::string> decoded(const Owned& node, const Cells& kind) {
  std::vector<std::string> out;
  const std::vector<bool> present = presence(node);
  std::visit(
      [&]<class C>(const C&) {
        if constexpr (std::is_same_v<C, Cells::Bool>) {
          EXPECT_EQ(node.buffers.size(), 2u);
          for (std::size_t i = 0; i < present.size(); ++i) {
            const bool value = bit(*node.buffers[1], i);
            // A null boolean row must also have its value bit cleared.
            if (!present[i]) { EXPECT_FALSE(value); }
            out.push_back(!present[i] ? "-" : value ? "true" : "false");
          }
        } else if constexpr (std::is_same_v<C, Cells::Float64> || std::is_same_v<C, Cells::Int64>) {
          using T = std::conditional_t<std::is_same_v<C, Cells::Float64>, double, std::int64_t>;
          EXPECT_EQ(node.buffers.size(), 2u);
          // Both float64 and int64 take 8 bytes per row, with no padding past the window.
          EXPECT_EQ(node.buffers[1]->size(), present.size() * 8);
          for (std::size_t i = 0; i < present.size(); ++i) {
            const T value = at<T>(*node.buffers[1], i);
            // Null numeric rows must be zero, as a zero-filled buffer leaves them.
            if (!present[i]) { EXPECT_EQ(value, T{0}); }
            out.push_back(present[i] ? std::to_string(value) : "-");
          }
        } else if constexpr (std::is_same_v<C, Cells::Utf8>) {
          for (const auto& t : texts(node)) out.push_back(t ? "'" + *t + "'" : "-");
        } else if constexpr (std::is_same_v<C, Cells::List>) {
          EXPECT_EQ(node.buffers.size(), 2u);
          EXPECT_EQ(node.children.size(), 1u);
          // A list's child is one utf8 node of all its items, which must have no nulls and so no
          // bitmap.
          const Owned& item = owned(node.children[0]);
          EXPECT_EQ(item.null_count, 0);
          EXPECT_FALSE(item.buffers[0].has_value());
          const Texts items = texts(item);
          EXPECT_EQ(at<std::int32_t>(*node.buffers[1], 0), 0);
          for (std::size_t i = 0; i < present.size(); ++i) {
            const auto from = at<std::int32_t>(*node.buffers[1], i);
            const auto to = at<std::int32_t>(*node.buffers[1], i + 1);
            if (!present[i]) {
              EXPECT_EQ(from, to);
              out.push_back("-");
              continue;
            }
            std::string row = "[";
            // Dereferencing each item is only sound because the child was checked to hold no null.
            for (auto j = from; j < to; ++j) row += *items[j] + ";";
            out.push_back(row + "]");
          }
          // The last list offset must equal the number of items in the child.
          EXPECT_EQ(static_cast<std::size_t>(at<std::int32_t>(*node.buffers[1], present.size())), items.size());
        } else {
          ADD_FAILURE() << "failure columns are checked on their own";
        }
      },
      kind.cells);
  return out;
}

// Builds from rows [start, end) of the cells the same printable form `decoded` gives from a node,
// so equal vectors mean the export kept every value and null.
std::vector<std::string> expected(const Cells& cells, std::size_t start, std::size_t end) {
  std::vector<std::string> out;
  std::visit(
      [&]<class C>(const C& c) {
        for (std::size_t i = start; i < end; ++i) {
          const auto& row = c.rows[i];
          if constexpr (std::is_same_v<C, Cells::Bool>) {
            // Any byte but Null is present and its lowest bit is the value, so `kThree` prints
            // "true".
            out.push_back(row == BoolCell::Null ? "-" : (static_cast<int>(row) & 1) ? "true" : "false");
          } else if constexpr (std::is_same_v<C, Cells::Int64>) {
            out.push_back(std::to_string(row));
          } else if constexpr (std::is_same_v<C, Cells::Float64>) {
            out.push_back(row ? std::to_string(*row) : "-");
          } else if constexpr (std::is_same_v<C, Cells::Utf8>) {
            out.push_back(row ? "'" + *row + "'" : "-");
          } else if constexpr (std::is_same_v<C, Cells::List>) {
            if (!row) {
              out.push_back("-");
              continue;
            }
            std::string text = "[";
            for (const std::string& t : *row) text += t + ";";
            out.push_back(text + "]");
          }
        }
      },
      cells.cells);
  return out;
}

TEST(WriteCells, ArrayOfEveryKindAndWindow) {
  const BoolCell kThree = static_cast<BoolCell>(3);  // present, lowest bit set
  struct Column {
    const char* name;
    Cells cells;
  };
  // Columns cover a null in the first, second and third bitmap byte, no null at all, and zero
  // rows.
  const Column columns[] = {
      {"bool with a null",
       Cells{Cells::Bool{{BoolCell::True, BoolCell::False, BoolCell::Null, kThree, BoolCell::True, BoolCell::False,
                          BoolCell::True, BoolCell::True, BoolCell::False, BoolCell::True}}}},
      {"bool without null", Cells{Cells::Bool{{BoolCell::True, BoolCell::False, kThree}}}},
      {"float64", Cells{Cells::Float64{{1.5, std::nullopt, -0.25, 1e300, std::nullopt, 2.0, 3.0, 4.0, 5.0}}}},
      // The bitmap is made at the first null: the bytes before it are all set.
      {"float64, first null in the third byte",
       Cells{Cells::Float64{{0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0,
                             std::nullopt, 18.0, 19.0}}}},
      {"float64 without null", Cells{Cells::Float64{{-1.0, 0.5, 2.0}}}},
      {"bool, first null in the second byte",
       Cells{Cells::Bool{{BoolCell::True, BoolCell::False, kThree, BoolCell::True, BoolCell::False, BoolCell::True,
                          BoolCell::True, BoolCell::False, BoolCell::True, BoolCell::Null, BoolCell::False}}}},
      {"int64", Cells{Cells::Int64{{0, -1, std::numeric_limits<std::int64_t>::max(), 7, 8, 9, 10, 11, 12}}}},
      {"utf8", Cells{Cells::Utf8{{"ab", std::nullopt, "", "é", "x", std::nullopt, "yz", "", "1"}}}},
      {"list",
       Cells{Cells::List{{std::vector<std::string>{"a", "b"}, std::nullopt, std::vector<std::string>{},
                          std::vector<std::string>{""}, std::vector<std::string>{"c"}, std::nullopt,
                          std::vector<std::string>{"d", "e", "f"}, std::vector<std::string>{}, std::nullopt}}}},
      {"empty utf8", Cells{Cells::Utf8{}}},
  };
  struct Window {
    const char* name;
    std::uint64_t first, count;
  };
  // Windows cover clipping at the end, starting past the end, an empty window, and a count so
  // large that first + count would overflow.
  const Window windows[] = {
      {"full", 0, 100},
      {"clipped past the end", 2, 100},
      {"inside", 1, 3},
      {"starting past the end", 50, 3},
      {"empty", 0, 0},
      {"count to the largest row", 3, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Column& column : columns) {
    for (const Window& window : windows) {
      SCOPED_TRACE(std::string(column.name) + ", " + window.name);
      const std::uint64_t rows = column.cells.rows();
      // Mirrors the clip: start = min(first, rows); capping count at rows before adding keeps
      // start + count from overflowing. For 9 rows and {3, max}: start 3, end min(9, 3 + 9) = 9,
      // length 6; for {50, 3}: start 9, end 9, length 0.
      const std::size_t start = std::min(window.first, rows);
      const std::size_t end = std::min<std::uint64_t>(rows, start + std::min(window.count, rows));
      auto node = column.cells.array(window.first, window.count);
      ASSERT_TRUE(node) << node.error().message();
      EXPECT_EQ(node->length, static_cast<std::int64_t>(end - start));
      EXPECT_EQ(decoded(*node, column.cells), expected(column.cells, start, end));
      // An int64 column is never null, so it never carries a bitmap.
      if (std::holds_alternative<Cells::Int64>(column.cells.cells)) { EXPECT_FALSE(node->buffers[0]); }
    }
  }
}

// Both rows have empty extents: offsets 0, 0, 0 and a zero-byte data buffer, and the bitmap 0b10
// alone tells row 0 (null) from row 1 (present).
TEST(WriteCells, AbsentAndEmptyTextDifferOnlyInValidity) {
  const Cells cells{Cells::Utf8{{std::nullopt, ""}}};
  auto node = cells.array(0, 2);
  ASSERT_TRUE(node);
  EXPECT_EQ(at<std::int32_t>(*node->buffers[1], 1), 0);
  EXPECT_EQ(at<std::int32_t>(*node->buffers[1], 2), 0);
  EXPECT_EQ(node->buffers[2]->size(), 0u);
  EXPECT_EQ(std::to_integer<int>(node->buffers[0]->data()[0]), 0b10);
}

// The text's data buffer and the empty float column's value buffer are both zero bytes, so they
// share one static address; the 8-byte offsets buffer is an allocation of its own, still 64-byte
// aligned.
TEST(WriteCells, ZeroByteBuffersShareOneAlignedAddress) {
  const Cells cells{Cells::Utf8{{""}}};
  auto a = cells.array(0, 1);
  auto b = Cells{Cells::Float64{}}.array(0, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->buffers[2]->data(), b->buffers[1]->data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->buffers[2]->data()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->buffers[1]->data()) % 64, 0u);
}

TEST(WriteCells, OffsetTotals) {
  // `max` is 2147483647: an offset may reach it exactly, and one more byte or entry is refused.
  const std::int64_t max = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(next_offset(0, max), max);
  EXPECT_EQ(next_offset(max - 5, 5), max);
  EXPECT_FALSE(next_offset(max - 5, 6));
  EXPECT_FALSE(next_offset(0, std::uint64_t{max} + 1));
  // A length near the uint64 maximum must be refused, not wrap into a small offset.
  EXPECT_FALSE(next_offset(1, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(message_of(next_offset(max, 1)),
            "an answer column's text passes the 2 GiB a text column's offsets can name");
  // A list column's running count of texts goes through the same step,
  // before its child is built.
  EXPECT_FALSE(next_offset(max - 1, 2));
}

TEST(WriteCells, FailureColumn) {
  const FailureMarker marker{"backend", "the reply had no answer"};
  Cells::Failures failures;
  failures.questions = {"q0", "q1"};
  // Row 1's empty list means no question failed, so that row is null at every level, including the
  // top-level struct.
  failures.rows = {
      {std::nullopt, marker},  // q1 failed
      {},                      // shorter than the questions: nothing failed
      {marker},                // shorter, q0 failed
  };
  const Cells cells{failures};
  auto node = cells.array(0, 3);
  ASSERT_TRUE(node);
  EXPECT_EQ(presence(*node), (std::vector<bool>{true, false, true}));
  ASSERT_EQ(node->children.size(), 2u);
  // Per question, the rows it failed on: q0 only on row 2, q1 only on row 0.
  const std::vector<bool> expected_by_question[] = {{false, false, true}, {true, false, false}};
  for (std::size_t q = 0; q < 2; ++q) {
    SCOPED_TRACE(q);
    const Owned& question = owned(node->children[q]);
    EXPECT_EQ(presence(question), expected_by_question[q]);
    ASSERT_EQ(question.children.size(), 1u);
    const Owned& failed = owned(question.children[0]);
    // The "failed" struct is present on exactly the same rows as its question.
    EXPECT_EQ(presence(failed), expected_by_question[q]);
    ASSERT_EQ(failed.children.size(), 2u);
    const Texts kinds = texts(owned(failed.children[0]));
    const Texts causes = texts(owned(failed.children[1]));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(kinds[i], expected_by_question[q][i] ? std::optional(marker.kind) : std::nullopt);
      EXPECT_EQ(causes[i], expected_by_question[q][i] ? std::optional(marker.cause) : std::nullopt);
    }
  }

  // The schema nests question struct, "failed" struct, then nullable utf8 "kind" and "cause".
  auto schema = cells.schema("failed");
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->children.size(), 2u);
  const SchemaNode& q1 = schema->children[1];
  EXPECT_EQ(q1.name, std::optional<std::string>("q1"));
  EXPECT_EQ(q1.format, "+s");
  ASSERT_EQ(q1.children.size(), 1u);
  EXPECT_EQ(q1.children[0].name, std::optional<std::string>("failed"));
  ASSERT_EQ(q1.children[0].children.size(), 2u);
  EXPECT_EQ(q1.children[0].children[0].name, std::optional<std::string>("kind"));
  EXPECT_EQ(q1.children[0].children[1].format, "u");
  EXPECT_EQ(q1.children[0].children[1].flags, ARROW_FLAG_NULLABLE);
}

TEST(WriteCells, FailureColumnWhereNothingFailed) {
  Cells::Failures failures;
  failures.questions = {"q"};
  // An explicit absent entry counts the same as a missing one.
  failures.rows = {{}, {std::nullopt}, {}};
  auto node = Cells{failures}.array(0, 3);
  ASSERT_TRUE(node);
  // Null at every level, each level with a bitmap of zero bits.
  std::vector<const Owned*> levels = {&*node};
  levels.push_back(&owned(levels.back()->children[0]));
  levels.push_back(&owned(levels.back()->children[0]));
  levels.push_back(&owned(levels.back()->children[0]));
  levels.push_back(&owned(levels[2]->children[1]));
  for (const Owned* level : levels) {
    EXPECT_EQ(level->null_count, 3);
    ASSERT_TRUE(level->buffers[0]);
    EXPECT_EQ(std::to_integer<int>(level->buffers[0]->data()[0]), 0);
  }

  // With no questions nothing can fail, so the struct has no children and every row is null.
  Cells::Failures none;  // a set without members
  none.rows = {{}, {}};
  auto bare = Cells{none}.array(0, 2);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->children.empty());
  EXPECT_EQ(bare->null_count, 2);
  auto bare_schema = Cells{none}.schema("failed");
  ASSERT_TRUE(bare_schema);
  EXPECT_TRUE(bare_schema->children.empty());
}

TEST(WriteCells, SchemaOfEachKind) {
  struct Case {
    Cells cells;
    const char* format;
  };
  // Arrow C data interface format strings: b boolean, g float64, l int64, u utf8, +l list, +s
  // struct.
  const Case cases[] = {{Cells{Cells::Bool{}}, "b"},   {Cells{Cells::Float64{}}, "g"},
                        {Cells{Cells::Int64{}}, "l"},  {Cells{Cells::Utf8{}}, "u"},
                        {Cells{Cells::List{}}, "+l"},  {Cells{Cells::Failures{}}, "+s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto node = c.cells.schema("col");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->format, c.format);
    EXPECT_EQ(node->flags, ARROW_FLAG_NULLABLE);
    EXPECT_EQ(node->name, std::optional<std::string>("col"));
  }
  // A list's child field is named "item" and holds utf8.
  auto list = Cells{Cells::List{}}.schema("tags");
  ASSERT_TRUE(list && list->children.size() == 1);
  EXPECT_EQ(list->children[0].name, std::optional<std::string>("item"));
  EXPECT_EQ(list->children[0].format, "u");
  // The refusal message quotes the name, NUL included, hence a 30-byte string rather than one read
  // up to the first NUL.
  EXPECT_EQ(message_of(write::column(std::string_view("a\0", 2), Cells{Cells::Bool{}})),
            std::string("the name 'a\0' holds a NUL byte", 30));
}

TEST(WriteCells, AnnotatedAnswers) {
  using public_::annotated::AnnotationKind;
  using public_::annotated::NamedAnnotation;
  using QuestionKind = public_::question::Kind;
  // Builds a decision annotation from a class byte; the test expects byte 0 to give True, 1 False
  // and 2 Null.
  auto decision = [](std::uint8_t byte) {
    NamedAnnotation a;
    a.kind = AnnotationKind::Decision;
    a.class_byte = byte;
    return std::optional(a);
  };
  NamedAnnotation tags;
  tags.kind = AnnotationKind::Tags;
  tags.labels = {"x", "y"};
  NamedAnnotation score;
  score.kind = AnnotationKind::Score;
  score.score = 0.75;
  NamedAnnotation choice;
  choice.kind = AnnotationKind::Choice;
  choice.label = "red";
  NamedAnnotation failed;
  failed.kind = AnnotationKind::Failed;
  failed.class_byte = 1;
  const std::vector<std::optional<NamedAnnotation>> answers = {decision(0), decision(1), decision(2),   tags,
                                                               score,       choice,      failed,        std::nullopt};

  // Under decide and banded only decision annotations give a value; tags, score, choice, a failed
  // one (even with a class byte) and an absent row all give null.
  for (QuestionKind kind : {QuestionKind::Decide, QuestionKind::Banded}) {
    const Cells cells = annotated(kind, answers);
    const auto& rows = std::get<Cells::Bool>(cells.cells).rows;
    EXPECT_EQ(rows, (std::vector<BoolCell>{BoolCell::True, BoolCell::False, BoolCell::Null, BoolCell::Null,
                                           BoolCell::Null, BoolCell::Null, BoolCell::Null, BoolCell::Null}));
  }
  // Each other question kind takes only its matching annotation: one value per column, the other 7
  // rows null.
  const auto lists = std::get<Cells::List>(annotated(QuestionKind::Tag, answers).cells).rows;
  EXPECT_EQ(lists[3], (std::optional<std::vector<std::string>>({"x", "y"})));
  EXPECT_EQ(std::count(lists.begin(), lists.end(), std::nullopt), 7);
  const auto scores = std::get<Cells::Float64>(annotated(QuestionKind::Score, answers).cells).rows;
  EXPECT_EQ(scores[4], std::optional(0.75));
  EXPECT_EQ(std::count(scores.begin(), scores.end(), std::nullopt), 7);
  // Choose and rank both give the picked label as text.
  for (QuestionKind kind : {QuestionKind::Choose, QuestionKind::Rank}) {
    const auto labels = std::get<Cells::Utf8>(annotated(kind, answers).cells).rows;
    EXPECT_EQ(labels[5], std::optional<std::string>("red"));
    EXPECT_EQ(std::count(labels.begin(), labels.end(), std::nullopt), 7);
  }

  using core::answer::Decision;
  const std::vector<std::optional<public_::results::Answer>> judged = {
      public_::results::Answer{0.9, Decision::Yes}, public_::results::Answer{0.1, Decision::No},
      public_::results::Answer{0.5, Decision::Undecided}, std::nullopt};
  // Yes gives True and No gives False; undecided and an absent answer both give null.
  EXPECT_EQ(std::get<Cells::Bool>(annotated(judged).cells).rows,
            (std::vector<BoolCell>{BoolCell::True, BoolCell::False, BoolCell::Null, BoolCell::Null}));
}

// A producer's frame built by hand: its column schemas and, per batch, the
// child arrays as the reader copies them.
struct HandFrame {
  // A deque keeps each schema's address when more are added, so the pointers in `columns` stay
  // valid.
  std::deque<ArrowSchema> schemas;
  std::vector<const ArrowSchema*> columns;
  read::Frame read;

  // Defaults to an int64 column; every hand-made column is nullable.
  void column(const char* name, const char* format = "l") {
    ArrowSchema& s = schemas.emplace_back();
    s.format = format;
    s.name = name;
    s.flags = ARROW_FLAG_NULLABLE;
    columns.push_back(&s);
  }
};

TEST(WriteFrame, KeptRefusesTakenNames) {
  HandFrame f;
  f.column("id");
  f.column("failed");
  f.column(nullptr);
  const ffi::Imported imported;
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  // Names match exactly: an empty new name does not match the unnamed column, and "ID" does not
  // match "id".
  const Case cases[] = {
      {{"q", "failed"}, "the frame already has a column named 'failed'; rename it first"},
      {{"id", "q"}, "the frame already has a column named 'id'; rename it first"},
      {{"q", ""}, ""},  // an unnamed column matches nothing
      {{"ID"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto kept = write::kept(imported, f.columns, c.names);
    EXPECT_EQ(message_of(kept), c.message);
    if (kept) {
      ASSERT_EQ(kept->columns.size(), 3u);
      // The unnamed input column stays unnamed, and a default import yields no metadata.
      EXPECT_FALSE(kept->columns[2].name);
      EXPECT_FALSE(kept->metadata);
    }
  }
}

TEST(WriteFrame, AliasesEveryBatchAndWindowsTheNewColumns) {
  // Static, so the buffers outlive every alias that points at them; the validity pointer is null.
  static const std::int64_t values[8] = {};
  static const void* buffers[2] = {nullptr, values};
  HandFrame f;
  f.column("id");
  f.column("text", "u");
  auto child = [](std::int64_t length, std::int64_t offset, std::int64_t nulls) {
    ArrowArray a{};
    a.length = length;
    a.offset = offset;
    a.null_count = nulls;
    a.n_buffers = 2;
    a.buffers = buffers;
    // A non-null release and private data let the test check that the alias clears both.
    a.release = [](ArrowArray*) {};  // the reader's copies keep the producer's callback
    a.private_data = reinterpret_cast<void*>(0x1);
    return a;
  };
  // Batch 0: rows 0-2 of children of their own length; batch 1: a window of
  // 3 rows at batch offset 1 over children of 4 rows, one with nulls.
  f.read.batches.push_back({{child(3, 0, 2), child(3, 0, 0)}, 0, 3});
  f.read.batches.push_back({{child(4, 2, 1), child(4, 0, 0)}, 1, 3});
  auto imported = std::make_shared<const ffi::Imported>();
  auto kept = write::kept(*imported, f.columns, std::vector<std::string>{"answer"});
  ASSERT_TRUE(kept);
  std::vector<std::pair<std::string, Cells>> answers;
  answers.emplace_back("answer", Cells{Cells::Int64{{10, 11, 12, 13, 14, 15}}});
  auto out = write::frame(imported, std::move(*kept), f.read, answers);
  ASSERT_TRUE(out) << out.error().message();
  const auto& frame = std::get<Output::Frame>(out->output);
  EXPECT_EQ(frame.schema.format, "+s");
  // The top-level frame struct is not marked nullable, unlike every written field.
  EXPECT_EQ(frame.schema.flags, 0);
  ASSERT_EQ(frame.schema.children.size(), 3u);
  EXPECT_EQ(frame.schema.children[2].name, std::optional<std::string>("answer"));
  ASSERT_EQ(frame.batches.size(), 2u);
  struct Expect {
    std::int64_t offset, length, null_count;
  };
  const Expect aliases[2][2] = {{{0, 3, 2}, {0, 3, 0}},     // the child's own extent: the producer's count
                                {{3, 3, -1}, {1, 3, 0}}};  // a narrower window: not computed, unless 0
  // An alias's offset is the child's offset plus the batch offset: in batch 1, 2 + 1 = 3 and 0 + 1
  // = 1.
  for (std::size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    const Owned& batch = owned(frame.batches[b]);
    EXPECT_EQ(batch.length, 3);
    // A batch struct has no null rows, so its one buffer, the bitmap, is absent.
    EXPECT_EQ(batch.null_count, 0);
    ASSERT_EQ(batch.buffers.size(), 1u);
    EXPECT_FALSE(batch.buffers[0]);
    ASSERT_EQ(batch.children.size(), 3u);
    for (std::size_t c = 0; c < 2; ++c) {
      const Alias& alias = std::get<Alias>(batch.children[c].node);
      EXPECT_EQ(alias.import, imported);
      EXPECT_EQ(alias.fields.offset, aliases[b][c].offset);
      EXPECT_EQ(alias.fields.length, aliases[b][c].length);
      EXPECT_EQ(alias.fields.null_count, aliases[b][c].null_count);
      EXPECT_EQ(alias.fields.buffers, buffers);
      EXPECT_EQ(alias.fields.release, nullptr);
      EXPECT_EQ(alias.fields.private_data, nullptr);
    }
    // The second batch takes answer rows 3 to 5.
    const Owned& answer = owned(batch.children[2]);
    // Batch b holds rows 3b to 3b + 2 of the new column: values 10 + 3b + i.
    for (std::size_t i = 0; i < 3; ++i) { EXPECT_EQ(at<std::int64_t>(*answer.buffers[1], i), 10 + 3 * b + i); }
  }
  EXPECT_EQ(imported.use_count(), 5);  // one per alias and this test's own

  // With no batches the frame has none either, yet its schema still lists both input columns and
  // the new one.
  read::Frame empty;
  auto kept_again = write::kept(*imported, f.columns, {});
  auto none = write::frame(imported, std::move(*kept_again), empty, answers);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<Output::Frame>(none->output).batches.empty());
  EXPECT_EQ(std::get<Output::Frame>(none->output).schema.children.size(), 3u);
}

}  // namespace
}  // namespace velquorin::py::arrow::write
