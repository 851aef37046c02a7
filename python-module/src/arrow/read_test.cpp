/*
 * Tests the text reader by building Arrow text arrays in memory the test owns, changing one field
 * or buffer, then comparing either the borrowed rows or the sentence of the error returned by
 * text_layout, borrow, frame or series. Column lays out validity, offsets and values, or views,
 * data buffers and sizes, for a list of optional texts. Its point() rewrites the offset bytes and
 * the buffer table, so every edit to offsets or data buffers must be followed by point().
 * FrameFixture puts several Utf8 Columns under a "+s" root and serves copies of one batch through
 * a stream that is imported and drained before frame() runs. The helpers texts() and message()
 * turn results into comparable values, with "read" standing for success.
 */
#include "arrow/read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arrow/testing/pages.h"
#include "arrow/testing/producer.h"

namespace velquorin::py::arrow::read {
namespace {

using test::arrow::Made;
using test::arrow::Pages;
using test::arrow::Texts;

// The largest offset a column may name: the limits test reads an offset of exactly kGiB and
// refuses kGiB + 1.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// The largest row size read, 4 MiB (4194304 bytes); a row of kMaxRow + 1 bytes is refused with
// kMaxRowMessage.
constexpr std::int64_t kMaxRow = std::int64_t{1} << 22;
const std::string kMaxRowMessage = "a row names a size no text column carries";

// A text array made by the test, every buffer in memory of its own; the
// cases change its fields or buffers, then `point` writes the table again.
struct Column {
  // The validity bitmap gets one spare byte past the (n + 7) / 8 it needs, so 5 rows get 2 bytes.
  // A null row still adds an empty text, so its offsets repeat the previous one and its view has
  // length 0.
  Column(const Texts& rows, TextLayout layout) : layout(layout) {
    validity.assign((rows.size() + 7) / 8 + 1, 0);
    std::int64_t nulls = 0;
    offsets.push_back(0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]) {
        // Bit i % 8 of byte i / 8, least significant bit first, marks row i present.
        validity[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      } else {
        ++nulls;
      }
      const std::string& text = rows[i] ? *rows[i] : std::string();
      // A view is 16 bytes: a 4-byte length, then either up to 12 inline bytes, or a 4-byte
      // prefix, a buffer index (left 0) and a 4-byte offset into data[0]. Every long row goes into
      // the single data buffer data[0], so kLong (33 bytes) lands there at offset 0.
      if (layout == TextLayout::Utf8View) {
        char view[16] = {};
        const auto length = static_cast<std::uint32_t>(text.size());
        std::memcpy(view, &length, 4);
        if (length <= 12) {
          std::memcpy(view + 4, text.data(), length);
        } else {
          if (data.empty()) data.emplace_back();
          const auto offset = static_cast<std::uint32_t>(data[0].size());
          std::memcpy(view + 4, text.data(), 4);
          std::memcpy(view + 12, &offset, 4);
          data[0] += text;
        }
        views.append(view, 16);
      } else {
        values += text;
        offsets.push_back(static_cast<std::int64_t>(values.size()));
      }
    }
    // One 64-bit size per data buffer, read as the view array's trailing sizes buffer.
    for (const std::string& d : data) sizes.push_back(static_cast<std::int64_t>(d.size()));
    array.length = static_cast<std::int64_t>(rows.size());
    // point() relies on this count: it writes the validity pointer only when the count is not
    // zero.
    array.null_count = nulls;
    point();
  }

  // Writes the offsets at the layout's width and the buffer table.
  void point() {
    offset_bytes.clear();
    for (std::int64_t o : offsets) {
      if (layout == TextLayout::Utf8) {
        // Offsets wider than 32 bits wrap here, so 0x80000000 becomes -2^31; a case relies on that
        // to get a negative offset.
        const auto narrow = static_cast<std::int32_t>(o);
        offset_bytes.append(reinterpret_cast<const char*>(&narrow), 4);
      } else {
        offset_bytes.append(reinterpret_cast<const char*>(&o), 8);
      }
    }
    table.clear();
    // A column whose null count is zero gets a null validity pointer, as the reader must accept.
    table.push_back(array.null_count != 0 ? validity.data() : nullptr);
    // The view table is validity, views, every data buffer, then sizes, which is null when there
    // are no data buffers; for {"ab", null, kLong} that is four entries, with data[0] at index 2
    // and sizes last. The offset table always has three entries: validity, offsets, values.
    if (layout == TextLayout::Utf8View) {
      table.push_back(views.data());
      for (const std::string& d : data) table.push_back(d.data());
      table.push_back(sizes.empty() ? nullptr : sizes.data());
    } else {
      table.push_back(offset_bytes.data());
      table.push_back(values.data());
    }
    // The array points into `table`, so a case that grows or replaces the table must set these two
    // fields again or call point().
    array.n_buffers = static_cast<std::int64_t>(table.size());
    array.buffers = table.data();
  }

  std::expected<Rows, ReadError> read() const {
    // Reads the array's own window, positions offset through offset + length - 1.
    return borrow(array, layout, Window{array.offset, array.length});
  }

  TextLayout layout;
  std::vector<std::uint8_t> validity;
  std::vector<std::int64_t> offsets;
  std::string offset_bytes;
  std::string values;
  std::string views;
  std::vector<std::string> data;
  std::vector<std::int64_t> sizes;
  std::vector<const void*> table;
  // Value-initialised, so offset, children and release start zero or null.
  ArrowArray array{};
};

// Copies each borrowed slice into an owned string so results compare against Texts; it
// dereferences `rows` unconditionally, so callers first check that the read succeeded.
std::vector<std::optional<std::string>> texts(const std::expected<Rows, ReadError>& rows) {
  std::vector<std::optional<std::string>> out;
  for (const Row& row : *rows) out.push_back(row ? std::optional<std::string>(*row) : std::nullopt);
  return out;
}

std::string message(const std::expected<Rows, ReadError>& rows) {
  // Success maps to "read", so one comparison checks either outcome.
  return rows ? std::string("read") : rows.error().message();
}

// Longer than 12 bytes, so in the view layout it cannot sit inline and needs a data buffer.
const std::string kLong = "a string longer than twelve bytes";

TEST(ArrowRead, ReadsEachLayout) {
  // A present row, a null row, an empty row, a row in a view data buffer, and a two-byte UTF-8
  // character.
  const Texts rows = {"ab", std::nullopt, "", kLong, "é"};
  for (TextLayout layout : {TextLayout::Utf8, TextLayout::LargeUtf8, TextLayout::Utf8View}) {
    SCOPED_TRACE(static_cast<int>(layout));
    Column c(rows, layout);
    const auto read = c.read();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(texts(read), rows);
    // A window inside the array reads its own positions.
    c.array.offset = 1;
    c.array.length = 3;
    const auto window = c.read();
    ASSERT_TRUE(window) << window.error().message();
    EXPECT_EQ(texts(window), (Texts{std::nullopt, "", kLong}));
  }
}

TEST(ArrowRead, NamesTheLayoutOfExactlyThreeFormats) {
  struct Case {
    const char* format;
    std::int64_t children;
    bool dictionary;
    std::string outcome;
  };
  // The order of the refusals shows in these cases: a dictionary is refused even without a format,
  // then a missing format, then "+s" with or without children, then any other schema with
  // children, even "u". Only exact formats match, so "vu " with its trailing space is refused. The
  // last case shows that a byte that is not UTF-8 appears in the message as U+FFFD.
  const Case cases[] = {
      {"u", 0, false, "Utf8"},
      {"U", 0, false, "LargeUtf8"},
      {"vu", 0, false, "Utf8View"},
      {"u", 0, true, "a dictionary-encoded column is not read; cast it to text first"},
      {nullptr, 0, true, "a dictionary-encoded column is not read; cast it to text first"},
      {nullptr, 0, false, "an Arrow schema carries no format"},
      {"+s", 1, false, "a data frame is not a column; pass df[\"name\"], or annotate with on="},
      {"+s", 0, false, "a data frame is not a column; pass df[\"name\"], or annotate with on="},
      {"u", 1, false, "a nested column is not a column of text"},
      {"+L", 1, false, "a nested column is not a column of text"},
      {"vu ", 0, false, "the column's Arrow format is 'vu ', not text"},
      {"utf8", 0, false, "the column's Arrow format is 'utf8', not text"},
      {"l", 0, false, "the column's Arrow format is 'l', not text"},
      {"\xff", 0, false, "the column's Arrow format is '\xEF\xBF\xBD', not text"},
  };
  // One child and one dictionary schema are shared by every case; only their addresses are read.
  ArrowSchema child{};
  ArrowSchema* children[1] = {&child};
  ArrowSchema dictionary{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "null");
    ArrowSchema schema{};
    schema.format = c.format;
    schema.n_children = c.children;
    schema.children = c.children ? children : nullptr;
    schema.dictionary = c.dictionary ? &dictionary : nullptr;
    const auto layout = text_layout(schema);
    // Indexed by the enum's value, so this relies on Utf8, LargeUtf8, Utf8View being declared in
    // that order.
    const char* names[] = {"Utf8", "LargeUtf8", "Utf8View"};
    EXPECT_EQ(layout ? std::string(names[static_cast<int>(*layout)]) : layout.error().message(), c.outcome);
  }
  // A format without its NUL in readable memory.
  Pages pages(2);
  pages.unmap(1);
  // The first page is filled with 'u' and the page after it is unmapped, so the format has no NUL
  // in readable memory.
  std::memset(pages.page(0), 'u', pages.page_size());
  ArrowSchema unterminated{};
  unterminated.format = pages.page(0);
  EXPECT_EQ(text_layout(unterminated).error().message(),
            "an Arrow format, name, or error string has no end within 64 KiB of readable memory");
}

TEST(ArrowRead, RefusesMalformedArrays) {
  const void* unmapped = test::arrow::never_mapped();
  struct Case {
    const char* name;
    TextLayout layout;
    std::function<void(Column&)> change;
    std::string message;
    // The column's rows when not `rows`.
    std::optional<Texts> own_rows = std::nullopt;
  };
  // The null row makes the validity pointer non-null, and kLong gives the view layout one data
  // buffer; in Utf8 tables index 1 is offsets and 2 values, in view tables index 2 is data[0] and
  // the last entry is sizes.
  const Texts rows = {"ab", std::nullopt, kLong};
  // No null row, so the validity pointer is null and the values are tested for every row at once.
  const Texts all_present = {"ab", "c"};
  // A buffer address that any read or any offset would carry past the end
  // of the address space.
  const void* const top = reinterpret_cast<const void*>(~std::uintptr_t{0});
  using L = TextLayout;
  const std::vector<Case> cases = {
      {"negative length", L::Utf8, [](Column& c) { c.array.length = -1; },
       "the column's length or offset is negative; a malformed array is refused, not read"},
      {"negative offset", L::Utf8View, [](Column& c) { c.array.offset = -1; },
       "the column's length or offset is negative; a malformed array is refused, not read"},
      {"65 buffers", L::Utf8View,
       [](Column& c) {
         // Sixty-five entries, one more than the 64 read in the limits test; `buffers` is set
         // again because resizing may move the table.
         c.table.resize(65, c.table[2]);
         c.array.n_buffers = 65;
         c.array.buffers = c.table.data();
       },
       "the column's buffer table names more buffers than a text column carries"},
      {"a negative buffer count", L::Utf8, [](Column& c) { c.array.n_buffers = -1; },
       "the column's buffer table names more buffers than a text column carries"},
      {"no buffer table", L::Utf8, [](Column& c) { c.array.buffers = nullptr; },
       "the column carries no buffer table"},
      {"an unmapped buffer table", L::Utf8,
       [&](Column& c) { c.array.buffers = static_cast<const void**>(const_cast<void*>(unmapped)); },
       "the column's buffers declare bytes this process cannot read"},
      {"offset + length of 2^32", L::Utf8,
       [](Column& c) {
         // Offset 2^32 - 1 plus length 1 makes an end of 2^32, more rows than the reader accepts.
         c.array.offset = (std::int64_t{1} << 32) - 1;
         c.array.length = 1;
       },
       "the column claims more rows than any text column carries"},
      {"null count -2", L::Utf8, [](Column& c) { c.array.null_count = -2; },
       "the column carries an invalid null count"},
      {"null count above the length", L::Utf8, [](Column& c) { c.array.null_count = 4; },
       "the column carries an invalid null count"},
      {"nulls without a validity pointer", L::Utf8, [](Column& c) { c.table[0] = nullptr; },
       "the column lacks a validity buffer"},
      {"nulls with an empty buffer table", L::Utf8, [](Column& c) { c.array.n_buffers = 0; },
       "the column lacks a validity buffer"},
      {"an unmapped validity bitmap", L::Utf8, [&](Column& c) { c.table[0] = unmapped; },
       "the column's buffers declare bytes this process cannot read"},
      {"two buffers", L::Utf8, [](Column& c) { c.array.n_buffers = 2; },
       "the string array lacks its offsets or its values buffer"},
      {"no offsets", L::LargeUtf8, [](Column& c) { c.table[1] = nullptr; },
       "the string array lacks its offsets or its values buffer"},
      {"no values while a row is present", L::Utf8, [](Column& c) { c.table[2] = nullptr; },
       "the string array lacks its offsets or its values buffer"},
      {"unmapped offsets", L::Utf8, [&](Column& c) { c.table[1] = unmapped; },
       "the column's buffers declare bytes this process cannot read"},
      {"reversed offsets", L::Utf8,
       [](Column& c) {
         // With rows {"ab", null, kLong} the offsets are {0, 2, 2, 35}; setting offsets[2] to 1
         // puts it below offsets[1].
         c.offsets[2] = 1;
         c.point();
       },
       "the column's offsets are reversed or negative"},
      {"a 32-bit offset with its top bit set", L::Utf8,
       [](Column& c) {
         // Narrowed by point() to -2^31, a negative 32-bit offset.
         c.offsets[3] = 0x80000000LL;
         c.point();
       },
       "the column's offsets are reversed or negative"},
      {"an offset past 1 GiB", L::LargeUtf8,
       [](Column& c) {
         // The last offset of the large layout, one byte over the 1 GiB limit.
         c.offsets[3] = kGiB + 1;
         c.point();
       },
       "the column's offsets name more bytes than a text column carries"},
      {"offsets past the window are tested too", L::Utf8,
       [](Column& c) {
         // offsets[3] drops to 1 below offsets[2] = 2, past the single row the read asks for, so
         // the refusal shows offsets up to the array's end are checked.
         c.offsets[3] = 1;
         c.point();
         // The read below asks for the first row alone.
       },
       "the column's offsets are reversed or negative"},
      {"values on an unmapped page", L::Utf8, [&](Column& c) { c.table[2] = unmapped; },
       "the column's buffers declare bytes this process cannot read"},
      {"values at the last address, every row present", L::Utf8, [&](Column& c) { c.table[2] = top; },
       "the column's buffers declare bytes this process cannot read", all_present},
      {"large values at the last address, every row present", L::LargeUtf8,
       [&](Column& c) { c.table[2] = top; }, "the column's buffers declare bytes this process cannot read",
       all_present},
      {"values at the last address beside a null row", L::Utf8, [&](Column& c) { c.table[2] = top; },
       "the column's buffers declare bytes this process cannot read"},
      // Beside a null row the present rows are tested one after the other,
      // and the first failing row decides.
      {"an unreadable row before a row past 4 MiB", L::Utf8,
       [&](Column& c) {
         // Row 2 grows past 4 MiB, yet row 0's values are unmapped and row 0 is tested first, so
         // unreadable memory decides.
         c.offsets[3] = c.offsets[2] + kMaxRow + 1;
         c.point();
         c.table[2] = unmapped;
       },
       "the column's buffers declare bytes this process cannot read"},
      {"a row past 4 MiB before an unreadable row", L::LargeUtf8,
       [&](Column& c) {
         // Row 0 is already over 4 MiB, so its size decides before row 2's unmapped values are
         // reached.
         c.offsets = {0, kMaxRow + 1, kMaxRow + 1, kMaxRow + 2};
         c.point();
         c.table[2] = unmapped;
       },
       "a row names a size no text column carries"},
      {"no views", L::Utf8View, [](Column& c) { c.table[1] = nullptr; },
       "the string-view array lacks its views or its buffer-sizes buffer"},
      {"no sizes with a data buffer", L::Utf8View, [](Column& c) { c.table.back() = nullptr; },
       "the string-view array lacks its views or its buffer-sizes buffer"},
      {"a view column of two buffers", L::Utf8View, [](Column& c) { c.array.n_buffers = 2; },
       "the string-view array lacks its views or its buffer-sizes buffer"},
      {"unmapped views", L::Utf8View, [&](Column& c) { c.table[1] = unmapped; },
       "the column's buffers declare bytes this process cannot read"},
      {"unmapped sizes", L::Utf8View, [&](Column& c) { c.table.back() = unmapped; },
       "the column's buffers declare bytes this process cannot read"},
      {"a view past its data buffers", L::Utf8View,
       [](Column& c) {
         // The third view (bytes 32 to 47) is kLong's; bytes 8 to 11 are its buffer index, set to
         // 1 while only data buffer 0 exists.
         const std::uint32_t index = 1;
         std::memcpy(c.views.data() + 32 + 8, &index, 4);
       },
       "a string view points past its data buffers"},
      {"a data buffer declaring more than 1 GiB", L::Utf8View,
       [](Column& c) { c.sizes[0] = kGiB + 1; },
       "a string view's data buffer declares more bytes than a text column carries"},
      {"a data buffer declaring a negative size", L::Utf8View, [](Column& c) { c.sizes[0] = -1; },
       "a string view's data buffer declares more bytes than a text column carries"},
      {"a view past its buffer's declared size", L::Utf8View,
       [](Column& c) { c.sizes[0] = static_cast<std::int64_t>(kLong.size()) - 1; },
       "a string view reaches past the length its data buffer declares"},
      {"a view into a null data buffer", L::Utf8View, [](Column& c) { c.table[2] = nullptr; },
       "a string view reaches past the length its data buffer declares"},
      {"a data buffer on an unmapped page", L::Utf8View, [&](Column& c) { c.table[2] = unmapped; },
       "the column's buffers declare bytes this process cannot read"},
      // A data buffer 16 bytes before the end of the address space: a view
      // at offset 14 ends past it, one at offset 20 begins past it.
      {"a view that ends past the address space", L::Utf8View,
       [](Column& c) {
         // The data buffer holds the last 16 addresses; its declared size of 64 passes the size
         // check, so only the address-space test can refuse the 33-byte view at offset 14.
         c.table[2] = reinterpret_cast<const void*>(~std::uintptr_t{0} - 15);
         const std::uint32_t offset = 14;
         std::memcpy(c.views.data() + 32 + 12, &offset, 4);
         c.sizes[0] = 64;
       },
       "the column's buffers declare bytes this process cannot read"},
      {"a view that begins past the address space", L::Utf8View,
       [](Column& c) {
         c.table[2] = reinterpret_cast<const void*>(~std::uintptr_t{0} - 15);
         // Offset 20 lies past the last address itself.
         const std::uint32_t offset = 20;
         std::memcpy(c.views.data() + 32 + 12, &offset, 4);
         c.sizes[0] = 64;
       },
       "the column's buffers declare bytes this process cannot read"},
      {"a view row past 4 MiB", L::Utf8View,
       [](Column& c) {
         // Rewrites the length field of row 0's inline view to one byte over 4 MiB.
         const auto length = static_cast<std::uint32_t>(kMaxRow + 1);
         std::memcpy(c.views.data(), &length, 4);
       },
       "a row names a size no text column carries"},
      {"invalid UTF-8 in a present row", L::Utf8, [](Column& c) { c.values[0] = '\xff'; },
       "the column's buffer is not valid UTF-8"},
      {"invalid UTF-8 in a view", L::Utf8View, [](Column& c) { c.views[4] = '\xc0'; },
       "the column's buffer is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's own rows replace the shared {"ab", null, kLong}.
    Column column(c.own_rows.value_or(rows), c.layout);
    c.change(column);
    // This one case reads the window {0, 1} rather than the whole array, to show offsets beyond
    // the window are still checked.
    if (column.layout == TextLayout::Utf8 && std::string_view(c.name).starts_with("offsets past")) {
      EXPECT_EQ(message(borrow(column.array, column.layout, Window{0, 1})), c.message);
      continue;
    }
    EXPECT_EQ(message(column.read()), c.message);
  }
}

TEST(ArrowRead, ChecksEveryRowOfAColumnWithoutNulls) {
  // The values of all rows together are valid UTF-8 in each case; the rows
  // are not when a character is split between two of them.
  struct Case {
    const char* name;
    Texts rows;
    bool read;
  };
  // Every case has no null row. "\xa9" "b" is split into two literals because "\xa9b" would be
  // read as a single hex escape.
  const Case cases[] = {
      {"whole characters", {"é", "", "ü", "ascii text"}, true},
      {"a character split between two rows", {"a\xc3", "\xa9" "b"}, false},
      {"split around an empty row", {"\xc3", "", "\xa9"}, false},
      {"split at the last row's end", {"a", "\xe2\x82"}, false},
      {"a stray continuation byte", {"ab", "\x80"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const TextLayout layout : {TextLayout::Utf8, TextLayout::LargeUtf8, TextLayout::Utf8View}) {
      Column column(c.rows, layout);
      // The same rows in each of the three layouts give the same outcome.
      EXPECT_EQ(message(column.read()), c.read ? "read" : "the column's buffer is not valid UTF-8");
    }
  }
}

TEST(ArrowRead, RefusesAWindowPastTheColumn) {
  Column c({"a", "b"}, TextLayout::Utf8);
  // Positions 1 and 2 are wanted but the column ends at position 2; the next read's count of 2^63
  // - 1 cannot be added to the start without overflow, and both are refused with the same sentence
  // even outside a frame.
  EXPECT_EQ(message(borrow(c.array, c.layout, Window{1, 2})),
            "the frame's struct root asks for rows its column does not carry");
  EXPECT_EQ(message(borrow(c.array, c.layout, Window{1, std::numeric_limits<std::int64_t>::max()})),
            "the frame's struct root asks for rows its column does not carry");
  // Position 1 alone lies inside the column.
  EXPECT_TRUE(borrow(c.array, c.layout, Window{1, 1}));
}

TEST(ArrowRead, AcceptsTheLimitsAndRefusesOneMore) {
  // Offsets up to 1 GiB under a null row (the values are never touched).
  for (const std::int64_t last : {kGiB, kGiB + 1}) {
    SCOPED_TRACE(last);
    // One null row, so offsets are {0, last}; the values pointer is set null after point(), since
    // point() writes values.data() back.
    Column c({std::nullopt}, TextLayout::LargeUtf8);
    c.offsets[1] = last;
    c.point();
    c.table[2] = nullptr;
    EXPECT_EQ(message(c.read()),
              last == kGiB ? "read" : "the column's offsets name more bytes than a text column carries");
  }
  // A row of 4 MiB, present beside a null row and alone.
  for (const bool with_null : {false, true}) {
    for (const std::int64_t size : {kMaxRow, kMaxRow + 1}) {
      SCOPED_TRACE(size);
      // A single row of exactly kMaxRow or kMaxRow + 1 bytes, alone or followed by a null row.
      Texts rows = {std::string(static_cast<std::size_t>(size), 'x')};
      if (with_null) rows.push_back(std::nullopt);
      Column c(rows, TextLayout::Utf8);
      const auto read = c.read();
      if (size == kMaxRow) {
        ASSERT_TRUE(read);
        EXPECT_EQ((*read)[0]->size(), static_cast<std::size_t>(kMaxRow));
      } else {
        EXPECT_EQ(message(read), "a row names a size no text column carries");
      }
    }
  }
  // An offset fault after a row that is too long still decides: offsets
  // are tested before row sizes.
  Column both({std::string(static_cast<std::size_t>(kMaxRow + 1), 'x'), "a", "b"}, TextLayout::Utf8);
  // The offsets become {0, kMaxRow + 1, kMaxRow + 2, kMaxRow + 1}: reversed at the end, after an
  // oversized row 0.
  both.offsets[3] = both.offsets[2] - 1;
  both.point();
  EXPECT_EQ(message(both.read()), "the column's offsets are reversed or negative");
  // A 12-byte view is inline; a 13-byte one needs its data buffer.
  const std::string twelve(12, 'c');
  const std::string thirteen(13, 'd');
  // A 12-byte row is inline, so the column has no data buffer and reads with three buffers.
  Column inline_view({twelve}, TextLayout::Utf8View);
  inline_view.table.push_back(nullptr);  // sizes of no data buffer
  inline_view.array.n_buffers = 3;
  ASSERT_TRUE(inline_view.read());
  EXPECT_EQ(*(*inline_view.read())[0], twelve);
  Column long_view({thirteen}, TextLayout::Utf8View);
  EXPECT_EQ(*(*long_view.read())[0], thirteen);
  // A 13-byte row needs data buffer 0; with its pointer null the view reaches past what the buffer
  // declares.
  long_view.table[2] = nullptr;
  EXPECT_EQ(message(long_view.read()), "a string view reaches past the length its data buffer declares");
  // 64 buffers (61 data buffers of a view column) are read.
  Column many({kLong}, TextLayout::Utf8View);
  // kLong's buffer plus 60 unused ones make 61 data buffers; with validity, views and sizes the
  // table has 64 entries.
  while (many.data.size() < 61) {
    many.data.push_back("unused");
    many.sizes.push_back(6);
  }
  many.point();
  ASSERT_EQ(many.array.n_buffers, 64);
  EXPECT_EQ(texts(many.read()), (Texts{kLong}));
}

TEST(ArrowRead, ReadsNullRowsWithoutTheirBuffers) {
  // A null count of -1 with no validity pointer: every row is present.
  Column unknown({"a", "b"}, TextLayout::Utf8);
  unknown.array.null_count = -1;
  unknown.point();
  EXPECT_EQ(texts(unknown.read()), (Texts{"a", "b"}));
  // A view column whose rows are all null needs no buffer but the bitmap.
  Column views({std::nullopt, std::nullopt}, TextLayout::Utf8View);
  // The table keeps only the validity slot; with every row null, no view or data buffer is needed.
  views.table.resize(1);
  views.array.n_buffers = 1;
  EXPECT_EQ(texts(views.read()), (Texts{std::nullopt, std::nullopt}));
  // A Utf8 column whose rows are all null: no values, yet ordered offsets.
  Column nulls({std::nullopt, std::nullopt}, TextLayout::Utf8);
  // Every row is null and every offset is 0, so the values buffer is never needed.
  nulls.table[2] = nullptr;
  EXPECT_EQ(texts(nulls.read()), (Texts{std::nullopt, std::nullopt}));
  // offsets[1] = 5 while offsets[2] stays 0: reversed offsets are refused even when every row is
  // null.
  nulls.offsets[1] = 5;
  nulls.point();
  nulls.table[2] = nullptr;
  EXPECT_EQ(message(nulls.read()), "the column's offsets are reversed or negative");
  // An empty array still needs its one offset.
  Column empty({}, TextLayout::Utf8);
  EXPECT_EQ(texts(empty.read()), Texts{});
  // An empty array reads with its one zero offset, and is refused without an offsets buffer.
  empty.table[1] = nullptr;
  EXPECT_EQ(message(empty.read()), "the string array lacks its offsets or its values buffer");
  // Invalid UTF-8 under a null row is never looked at.
  Column hidden({"ok", std::nullopt}, TextLayout::Utf8);
  // The invalid byte becomes the third byte of values, and offsets[2] = 3 gives it to null row 1,
  // so it is never validated.
  hidden.values += "\xff";
  hidden.offsets[2] = 3;
  hidden.point();
  EXPECT_EQ(texts(hidden.read()), (Texts{"ok", std::nullopt}));
  // The bitmap of a window that starts mid-byte.
  Column shifted({"a", std::nullopt, "c", std::nullopt, "e", "f", "g", "h", std::nullopt, "j"},
                 TextLayout::Utf8View);
  // Positions 3 through 9: the window begins at bit 3 of the first validity byte and runs into the
  // second, giving null, e, f, g, h, null, j.
  shifted.array.offset = 3;
  shifted.array.length = 7;
  EXPECT_EQ(texts(shifted.read()), (Texts{std::nullopt, "e", "f", "g", "h", std::nullopt, "j"}));
}

// A frame: a struct schema over named text children, and struct batches.
struct FrameFixture {
  std::vector<std::string> names;
  std::vector<ArrowSchema> schemas;
  std::vector<ArrowSchema*> schema_table;
  ArrowSchema root{};
  // Held by pointer so each Column, and the array address stored in array_table, stays fixed while
  // the vector grows.
  std::vector<std::unique_ptr<Column>> columns;
  std::vector<ArrowArray*> array_table;
  ArrowArray batch{};
  // The struct's own validity slot, null unless a case points it at a bitmap.
  const void* struct_buffers[1] = {nullptr};

  // A null name makes an unnamed child. Every child is a "u" column, and the batch takes its
  // length from the first one.
  FrameFixture(std::vector<const char*> child_names, const std::vector<Texts>& rows) {
    schemas.resize(child_names.size());
    for (std::size_t i = 0; i < child_names.size(); ++i) {
      schemas[i].format = "u";
      schemas[i].name = child_names[i];
      schema_table.push_back(&schemas[i]);
      columns.push_back(std::make_unique<Column>(rows[i], TextLayout::Utf8));
      array_table.push_back(&columns[i]->array);
    }
    root.format = "+s";
    root.n_children = static_cast<std::int64_t>(schemas.size());
    root.children = schema_table.data();
    batch.length = columns[0]->array.length;
    batch.n_buffers = 1;
    batch.buffers = struct_buffers;
    batch.n_children = static_cast<std::int64_t>(columns.size());
    batch.children = array_table.data();
  }

  // An import of this frame with `batches` copies of the batch; the
  // structures are the test's, so nothing is released.
  std::expected<Frame, ReadError> read(std::string_view name, int batches = 1) {
    // Captureless lambdas become the stream's C callbacks; private_data carries the fixture, and
    // each release only nulls the release field since the structures are the fixture's.
    ArrowArrayStream stream{};
    stream.private_data = this;
    stream.get_schema = [](ArrowArrayStream* s, ArrowSchema* out) {
      *out = static_cast<FrameFixture*>(s->private_data)->root;
      out->release = [](ArrowSchema* schema) { schema->release = nullptr; };
      return 0;
    };
    // Serves `left` copies of the batch, then an array with a null release, which ends the stream.
    stream.get_next = [](ArrowArrayStream* s, ArrowArray* out) {
      auto* f = static_cast<FrameFixture*>(s->private_data);
      if (f->left == 0) {
        out->release = nullptr;
        return 0;
      }
      --f->left;
      *out = f->batch;
      out->release = [](ArrowArray* array) { array->release = nullptr; };
      return 0;
    };
    stream.release = [](ArrowArrayStream* s) { s->release = nullptr; };
    left = batches;
    auto imported = ffi::Imported::take(&stream, false);
    // Draining must succeed before frame() reads the imported batches.
    EXPECT_TRUE(imported->drain());
    return frame(*imported, name);
  }
  // The count of batches still to serve, set by each read().
  int left = 0;
};

std::string message(const std::expected<Frame, ReadError>& frame) {
  return frame ? std::string("read") : frame.error().message();
}

TEST(ArrowRead, ReadsAFrameColumnByName) {
  // Two children are named "text"; the later one, {"c", null}, is read, and two batches repeat its
  // rows.
  FrameFixture f({"id", "text", nullptr, "text"}, {{"1", "2"}, {"a", "b"}, {"x", "y"}, {"c", std::nullopt}});
  const auto frame = f.read("text", 2);
  ASSERT_TRUE(frame) << frame.error().message();
  // The later of two children of that name wins; an unnamed child never matches.
  Rows expected = {"c", std::nullopt, "c", std::nullopt};
  EXPECT_EQ(frame->rows, expected);
  ASSERT_EQ(frame->columns.size(), 4u);
  EXPECT_EQ(frame->columns[1], &f.schemas[1]);
  ASSERT_EQ(frame->batches.size(), 2u);
  EXPECT_EQ(frame->batches[0].arrays.size(), 4u);
  // A batch's child arrays are copies that keep the producer's buffer pointers.
  EXPECT_EQ(frame->batches[0].arrays[0].buffers, f.columns[0]->array.buffers);
  EXPECT_EQ(frame->batches[1].length, 2);

  // A batch window: batch offset + column offset.
  FrameFixture windowed({"text"}, {{"a", "b", "c", "d", "e"}});
  // The column covers positions 1 through 4, and the batch window 2 and 3 maps to positions 3 and
  // 4, "d" and "e".
  windowed.columns[0]->array.offset = 1;
  windowed.columns[0]->array.length = 4;
  windowed.batch.offset = 2;
  windowed.batch.length = 2;
  const auto window = windowed.read("text");
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(window->rows, (Rows{"d", "e"}));
  EXPECT_EQ(window->batches[0].offset, 2);
  // A batch length of 3 would need batch row 4, but the column carries only 4 rows.
  windowed.batch.length = 3;
  EXPECT_EQ(message(windowed.read("text")), "the frame's struct root asks for rows its column does not carry");

  // A row whose struct slot is null reads what its text column holds there:
  // the struct's own validity is never looked at, as the export drops it.
  FrameFixture nulled({"text"}, {{"a", "b"}});
  // The struct bitmap marks only row 1 valid, yet row 0 still reads "a".
  const std::uint8_t only_row_1 = 0b10;
  nulled.struct_buffers[0] = &only_row_1;
  nulled.batch.null_count = 1;
  const auto through = nulled.read("text");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(through->rows, (Rows{"a", "b"}));

  // A stream with no batches.
  const auto none = f.read("text", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->batches.empty());
}

TEST(ArrowRead, RefusesMalformedFrames) {
  Pages pages(2);
  pages.unmap(1);
  // A name filled with 'n' up to an unmapped page has no NUL.
  std::memset(pages.page(0), 'n', pages.page_size());
  const char* unterminated = pages.page(0);
  // Three null child schema pointers, one for each child of the default fixture.
  ArrowSchema* null_children[3] = {};
  struct Case {
    const char* name;
    std::function<void(FrameFixture&)> change;
    std::string message;
  };
  // The default fixture has children "id", "text", "more", with "text" in the middle, so some
  // cases change a child before the match and some after it.
  const std::vector<Case> cases = {
      {"a column stream", [](FrameFixture& f) { f.root.format = "u"; }, "the stream is not a data frame"},
      {"no format", [](FrameFixture& f) { f.root.format = nullptr; }, "an Arrow schema carries no format"},
      {"no children", [](FrameFixture& f) { f.root.n_children = 0; }, "the frame has no columns"},
      {"no child schemas", [](FrameFixture& f) { f.root.children = nullptr; },
       "the frame names columns but carries no column arrays"},
      {"a null child schema", [&](FrameFixture& f) { f.root.children = null_children; },
       "the column's buffers declare bytes this process cannot read"},
      {"an absurd child count", [](FrameFixture& f) { f.root.n_children = std::int64_t{1} << 61; },
       "the column's buffers declare bytes this process cannot read"},
      {"no such column", [](FrameFixture& f) { f.schemas[1].name = "other"; },
       "the frame has no column named 'text'"},
      {"a bad name after the match", [&](FrameFixture& f) { f.schemas[2].name = unterminated; },
       "an Arrow format, name, or error string has no end within 64 KiB of readable memory"},
      {"a column that is not text", [](FrameFixture& f) { f.schemas[1].format = "l"; },
       "the column's Arrow format is 'l', not text"},
      {"a batch of another width", [](FrameFixture& f) { f.batch.n_children = 2; },
       "a frame batch carried a different column count than its schema"},
      {"a batch without child arrays", [](FrameFixture& f) { f.batch.children = nullptr; },
       "the frame names columns but carries no column arrays"},
      {"a null child array", [](FrameFixture& f) { f.array_table[0] = nullptr; },
       "the column's buffers declare bytes this process cannot read"},
      {"a negative batch offset", [](FrameFixture& f) { f.batch.offset = -1; },
       "the column's length or offset is negative; a malformed array is refused, not read"},
      {"a negative column length", [](FrameFixture& f) { f.columns[1]->array.length = -1; },
       "the column's length or offset is negative; a malformed array is refused, not read"},
      // Another column shorter than the batch: the export would read past it.
      {"a short column of another type", [](FrameFixture& f) { f.columns[0]->array.length = 1; },
       "the frame's struct root asks for rows its column does not carry"},
      // The export passes another column through at the batch's offset plus
      // its own: that must be a position a consumer can index by.
      {"a negative offset of another column", [](FrameFixture& f) { f.columns[0]->array.offset = -2; },
       "the column's length or offset is negative; a malformed array is refused, not read"},
      {"another column's offset past 2^63 - 1 with the batch's window",
       [](FrameFixture& f) {
         // An offset of 2^63 - 1 plus the batch offset 1 overflows a 64-bit position, so the
         // column is refused.
         f.columns[0]->array.offset = std::numeric_limits<std::int64_t>::max();
         f.batch.offset = 1;
         f.batch.length = 1;
       },
       "the frame's struct root asks for rows its column does not carry"},
      {"another column's offset that reaches 2^63 - 1 with the batch's window",
       [](FrameFixture& f) {
         // 2^63 - 3 plus the batch offset 1 and length 1 ends exactly at 2^63 - 1, which still
         // reads.
         f.columns[0]->array.offset = std::numeric_limits<std::int64_t>::max() - 2;
         f.batch.offset = 1;
         f.batch.length = 1;
       },
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The children and rows are built afresh for each case.
    FrameFixture f({"id", "text", "more"}, {{"1", "2"}, {"a", "b"}, {"x", "y"}});
    c.change(f);
    EXPECT_EQ(message(f.read("text")), c.message);
  }
}

TEST(ArrowRead, ReadsAnImportedColumnAcrossItsArrays) {
  auto log = std::make_shared<test::arrow::ReleaseLog>();
  test::arrow::StreamScript script;
  // Three batches, the second empty: series joins their rows in order, and the empty one adds
  // none.
  script.batches = {{"a", std::nullopt}, {}, {"é"}};
  ArrowArrayStream stream = test::arrow::make_stream(Made{log}, script);
  auto imported = ffi::Imported::take(&stream, false);
  ASSERT_TRUE(imported->drain());
  const auto rows = series(*imported);
  ASSERT_TRUE(rows);
  EXPECT_EQ(texts(rows), (Texts{"a", std::nullopt, "é"}));
}

TEST(ArrowRead, RefusesHostileProducersWithoutAFault) {
  using test::arrow::Hostile;
  struct Case {
    Hostile hostile;
    std::string outcome;
  };
  // Two producers are refused with an error rather than a crash, and the third still reads.
  const Case cases[] = {
      {Hostile::UnmappedValues, "the column's buffers declare bytes this process cannot read"},
      {Hostile::OffsetsPastValues, "the column's buffers declare bytes this process cannot read"},
      {Hostile::FormatBeforeGuard, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hostile));
    auto log = std::make_shared<test::arrow::ReleaseLog>();
    Made made{log};
    made.hostile = c.hostile;
    ArrowSchema schema = test::arrow::make_schema(made);
    ArrowArray array = test::arrow::make_array(made, {"ab", "c"}, 0);
    {
      auto imported = ffi::Imported::take(&schema, &array);
      const auto rows = series(*imported);
      EXPECT_EQ(rows ? std::string("read") : rows.error().message(), c.outcome);
    }
    // Once the import leaves scope, the release log holds two entries whatever the read's outcome.
    EXPECT_EQ(log->count(), 2u);
  }
}

TEST(ArrowRead, TestsEachBufferOnceWhateverTheRowCount) {
  // The count of mincore calls of one read does not grow with its rows,
  // with null rows too: their present rows are tested as one span.
  struct Case {
    const char* name;
    TextLayout layout;
    bool nulls;
  };
  const Case cases[] = {
      {"utf8", TextLayout::Utf8, false},
      {"utf8 with null rows", TextLayout::Utf8, true},
      {"large utf8 with null rows", TextLayout::LargeUtf8, true},
      {"views", TextLayout::Utf8View, false},
      {"views with null rows", TextLayout::Utf8View, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> calls;
    // The mincore count must match between 10 and 10000 rows.
    for (const std::size_t n : {10u, 10000u}) {
      Texts rows(n, std::optional<std::string>(kLong));
      if (c.nulls) {
        // Every third row from row 1 is made null.
        for (std::size_t i = 1; i < n; i += 3) rows[i] = std::nullopt;
      }
      Column column(rows, c.layout);
      const std::uint64_t before = ffi::mincore_calls();
      ASSERT_TRUE(column.read());
      calls.push_back(ffi::mincore_calls() - before);
    }
    EXPECT_EQ(calls[0], calls[1]);
  }
}

TEST(ArrowRead, TestsRowsBesideNullRowsInOrder) {
  // Values that span an unmapped page: "ab" ends the page before it, "cd"
  // begins the page after it, and only a row of more than 4 MiB or one
  // inside the hole fails. The first failing row decides.
  Pages pages(3);
  const auto page = static_cast<std::int64_t>(pages.page_size());
  // values begins 2 bytes before page 1, so "ab" ends page 0, page 1 is unmapped, and "cd" starts
  // page 2 at byte page + 2 of values.
  const char* values = pages.page(1) - 2;
  std::memcpy(pages.page(1) - 2, "ab", 2);
  std::memcpy(pages.page(2), "cd", 2);
  pages.unmap(1);
  const std::int64_t cd = page + 2;
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;  // of rows "ab", null, "cd", null, a fifth
    std::string outcome;
  };
  // In the third case row "cd" is given offsets 4 to 6, inside the unmapped page, so it fails
  // before the oversized fifth row is reached.
  const Case cases[] = {
      {"rows on either side of the hole", {0, 2, cd, cd + 2, cd + 2, cd + 2}, "ab,,cd,,"},
      {"a row past 4 MiB after them", {0, 2, cd, cd + 2, cd + 2, cd + 3 + kMaxRow}, kMaxRowMessage},
      {"a row inside the hole before it", {0, 2, 4, 6, cd + 2, cd + 3 + kMaxRow},
       "the column's buffers declare bytes this process cannot read"},
      {"a row past 4 MiB before the hole", {0, kMaxRow + 1, kMaxRow + 1, kMaxRow + 3, kMaxRow + 3, kMaxRow + 3},
       kMaxRowMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column column({"ab", std::nullopt, "cd", std::nullopt, ""}, TextLayout::LargeUtf8);
    column.offsets = c.offsets;
    column.point();
    // Set after point(), which writes values.data() back into the table.
    column.table[2] = values;
    const auto read = column.read();
    std::string outcome;
    if (read) {
      // Null rows join as empty texts, so the first case reads "ab,,cd,,"; pop_back drops the
      // trailing comma.
      for (const Row& row : *read) outcome += std::string(row.value_or("")) + ",";
      outcome.pop_back();
    }
    EXPECT_EQ(read ? outcome : read.error().message(), c.outcome);
  }
}

}  // namespace
}  // namespace velquorin::py::arrow::read
