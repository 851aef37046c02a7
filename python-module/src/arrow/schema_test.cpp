/*
 * Checks SchemaNode's leaf and frame constructors, its copy of foreign ArrowSchema trees, and the
 * metadata reader, against limits on depth, field count, metadata size and readable memory.
 * Foreign builds producer-style schema trees in memory the test owns, including trees whose nodes
 * share children. blob encodes metadata in the C data interface's layout. Each case compares the
 * error message with an expected one, and an empty message means success. Every copy case runs
 * inside a watchdog.
 */
#include "arrow/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "arrow/testing/pages.h"
#include "testing/watchdog.h"

namespace velquorin::py::arrow::write::schema {
namespace {

using velquorin::test::arrow::never_mapped;
using velquorin::test::arrow::Pages;

// Foreign schema structures built in a test's own memory.
class Foreign {
 public:
  ArrowSchema* node(const char* format, const char* name = "c", std::vector<ArrowSchema*> children = {}) {
    // nodes_ is a deque, so emplace_back never moves earlier nodes, and every pointer handed out
    // stays valid for the Foreign's life.
    ArrowSchema& s = nodes_.emplace_back();
    s.format = format;
    s.name = name;
    s.flags = ARROW_FLAG_NULLABLE;
    if (!children.empty()) {
      s.n_children = static_cast<std::int64_t>(children.size());
      // The children vector is moved into tables_, whose elements also never move, so the table
      // pointer stored in the node stays valid.
      s.children = tables_.emplace_back(std::move(children)).data();
    }
    return &s;
  }
  // A chain of `levels` nodes below a top node.
  ArrowSchema* chain(int levels) {
    ArrowSchema* below = node("u", "leaf");
    // Builds a leaf, then levels - 1 list nodes, then the top. chain(64) puts 64 nodes below the
    // top, and chain(1) puts just the leaf there.
    for (int i = 0; i < levels - 1; ++i) below = node("+l", "level", {below});
    return node("+s", "top", {below});
  }
  // A chain of `levels` nodes whose `width` children all point to the same
  // node of the next level: few structures, width^levels paths to a leaf.
  ArrowSchema* shared_chain(int levels, std::size_t width) {
    ArrowSchema* below = node("u", "leaf");
    // All width entries of a level's table point to the one node built just before. So
    // shared_chain(33, 2) holds only 34 structures but has 2^33 paths to the leaf.
    for (int i = 0; i < levels; ++i) below = node("+s", "level", std::vector<ArrowSchema*>(width, below));
    return below;
  }

 private:
  std::deque<ArrowSchema> nodes_;
  std::deque<std::vector<ArrowSchema*>> tables_;
};

// A metadata blob of the C data interface's encoding.
std::string blob(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  // Writes v as a native-endian 4-byte int32. The blob is a count of pairs, then for each pair a
  // key length, the key bytes, a value length and the value bytes.
  auto int32 = [&](std::size_t v) {
    const auto n = static_cast<std::int32_t>(v);
    out.append(reinterpret_cast<const char*>(&n), 4);
  };
  int32(pairs.size());
  for (const auto& [k, v] : pairs) {
    int32(k.size());
    out += k;
    int32(v.size());
    out += v;
  }
  return out;
}

// Gives an empty string for a success, so a case's expected message also serves as its success
// test.
std::string message_of(const auto& result) { return result ? "" : result.error().message(); }

const std::string kUnreadable = "the column's buffers declare bytes this process cannot read";
const std::string kMetadata = "a column's Arrow metadata names lengths past its readable bytes or past 16 MiB";
const std::string kTooManyFields = "a column's schema names more than 65536 fields";

TEST(SchemaNode, LeafAndFrame) {
  auto leaf = SchemaNode::leaf("", "u");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->flags, ARROW_FLAG_NULLABLE);
  EXPECT_EQ(leaf->name, std::optional<std::string>(""));
  EXPECT_FALSE(leaf->metadata);
  const SchemaNode frame = SchemaNode::frame({}, std::string("meta"));
  EXPECT_EQ(frame.format, "+s");
  EXPECT_FALSE(frame.name);
  EXPECT_EQ(frame.flags, 0);
  EXPECT_EQ(frame.metadata, std::optional<std::string>("meta"));

  // The expected message keeps the NUL inside the quotes, which is why its length is given
  // explicitly: 31 bytes, not the bytes before the NUL.
  EXPECT_EQ(message_of(SchemaNode::leaf(std::string_view("a\0b", 3), "u")),
            std::string("the name 'a\0b' holds a NUL byte", 31));
  EXPECT_EQ(message_of(SchemaNode::leaf("x", std::string_view("u\0", 2))),
            std::string("the name 'u\0' holds a NUL byte", 30));
}

TEST(SchemaNode, CopyRules) {
  struct Case {
    const char* name;
    std::function<const ArrowSchema*(Foreign&)> make;
    std::string message;  // empty: copied
    std::function<void(const SchemaNode&)> check;
  };
  // A one-element table that the 2^60 case claims holds 2^60 pointers.
  static std::int64_t huge_table[1];
  const Case cases[] = {
      {"64 levels below the column", [](Foreign& f) { return f.chain(64); }, "", {}},
      {"65 levels", [](Foreign& f) { return f.chain(65); }, "a column's schema nests deeper than 64 levels", {}},
      {"n_children -1 means none",
       [](Foreign& f) {
         ArrowSchema* s = f.node("+s");
         s->n_children = -1;
         // A non-null bogus table, so the case shows that a negative count is read as no children
         // without the table being touched.
         s->children = reinterpret_cast<ArrowSchema**>(0x10);
         return s;
       },
       "", [](const SchemaNode& n) { EXPECT_TRUE(n.children.empty()); }},
      {"2^60 children",
       [](Foreign& f) {
         ArrowSchema* s = f.node("+s");
         // 2^60 pointers of 8 bytes each would span 2^63 bytes, far beyond the one-element table
         // they point at.
         s->n_children = std::int64_t{1} << 60;
         s->children = reinterpret_cast<ArrowSchema**>(huge_table);
         return s;
       },
       kUnreadable, {}},
      {"children table null",
       [](Foreign& f) {
         ArrowSchema* s = f.node("+s");
         // A count of one with the children table left null.
         s->n_children = 1;
         return s;
       },
       kUnreadable, {}},
      {"null structure", [](Foreign&) { return static_cast<const ArrowSchema*>(nullptr); }, kUnreadable, {}},
      {"unmapped structure",
       [](Foreign&) { return static_cast<const ArrowSchema*>(never_mapped()); }, kUnreadable, {}},
      {"last bytes of the address space",
       [](Foreign&) { return reinterpret_cast<const ArrowSchema*>(~std::uintptr_t{0} - 70); }, kUnreadable, {}},
      {"no format", [](Foreign& f) { return f.node(nullptr); }, "an Arrow schema carries no format", {}},
      {"null name stays null", [](Foreign& f) { return f.node("u", nullptr); }, "",
       [](const SchemaNode& n) { EXPECT_FALSE(n.name); }},
      {"empty name stays empty", [](Foreign& f) { return f.node("u", ""); }, "",
       [](const SchemaNode& n) { EXPECT_EQ(n.name, std::optional<std::string>("")); }},
      {"foreign flags pass",
       [](Foreign& f) {
         ArrowSchema* s = f.node("+m");
         // Bit 40 lies beyond the known flags, so the check shows flags are copied as they are
         // rather than masked.
         s->flags = ARROW_FLAG_MAP_KEYS_SORTED | ARROW_FLAG_DICTIONARY_ORDERED | (std::int64_t{1} << 40);
         return s;
       },
       "",
       [](const SchemaNode& n) {
         EXPECT_EQ(n.flags, ARROW_FLAG_MAP_KEYS_SORTED | ARROW_FLAG_DICTIONARY_ORDERED | (std::int64_t{1} << 40));
       }},
      {"a dictionary is copied",
       [](Foreign& f) {
         ArrowSchema* s = f.node("i");
         // The dictionary node has a null name; the check compares only formats.
         s->dictionary = f.node("u", nullptr);
         return s;
       },
       "",
       [](const SchemaNode& n) {
         ASSERT_TRUE(n.dictionary);
         EXPECT_EQ(n.format, "i");
         EXPECT_EQ(n.dictionary->format, "u");
       }},
      {"a dictionary one level too deep",
       [](Foreign& f) {
         ArrowSchema* top = f.chain(64);
         // at walks down to the leaf of chain(64), 64 levels below the top, so a dictionary hung
         // there lies at level 65.
         ArrowSchema* at = top;
         while (at->n_children > 0) at = at->children[0];
         at->dictionary = f.node("u");
         return top;
       },
       "a column's schema nests deeper than 64 levels", {}},
      {"children in order",
       [](Foreign& f) { return f.node("+s", "s", {f.node("u", "a"), f.node("g", "b")}); }, "",
       [](const SchemaNode& n) {
         ASSERT_EQ(n.children.size(), 2u);
         EXPECT_EQ(n.children[0].name, std::optional<std::string>("a"));
         EXPECT_EQ(n.children[1].format, "g");
       }},
      // Shared children are copied once per path, so a copy is bounded by
      // the fields it makes, not by the producer's structures.
      {"65536 fields", [](Foreign& f) { return f.shared_chain(1, 65535); }, "",
       [](const SchemaNode& n) { EXPECT_EQ(n.children.size(), 65535u); }},
      {"65537 fields", [](Foreign& f) { return f.shared_chain(1, 65536); }, kTooManyFields, {}},
      {"a dictionary counts as a field",
       [](Foreign& f) {
         // shared_chain(1, 65535) is the top plus 65535 children, 65536 fields in all; the
         // dictionary makes 65537.
         ArrowSchema* top = f.shared_chain(1, 65535);
         top->dictionary = f.node("u");
         return top;
       },
       kTooManyFields, {}},
      {"33 levels of 3 shared children", [](Foreign& f) { return f.shared_chain(33, 3); }, kTooManyFields, {}},
      {"33 levels of 2 shared children", [](Foreign& f) { return f.shared_chain(33, 2); }, kTooManyFields, {}},
  };
  // shared_chain(33, 2) unfolds to 2^34 - 1 fields, so only a copy that stops on the field count
  // finishes within the watchdog.
  for (const Case& c : cases) {
    // A copy that walks every path of a shared schema would not end.
    velquorin::test::with_watchdog([&] {
      SCOPED_TRACE(c.name);
      // A fresh Foreign per case frees the previous case's nodes, which reach tens of thousands in
      // the wide cases.
      Foreign foreign;
      auto copied = SchemaNode::copy(c.make(foreign), 0);
      EXPECT_EQ(message_of(copied), c.message);
      // check runs only on a successful copy; every failing case carries an empty check.
      if (copied && c.check) c.check(*copied);
    });
  }
}

TEST(SchemaNode, MetadataLimits) {
  struct Case {
    const char* name;
    std::string blob;
    std::string message;
  };
  std::string too_many = blob({});
  // Length fields take at least 8 bytes per pair, so 2097153 pairs would need more than 16 MiB,
  // while the blob holds only its 4-byte count.
  const std::int32_t pairs = 2097153;
  std::memcpy(too_many.data(), &pairs, 4);
  std::string negative = blob({{"k", "v"}});
  const std::int32_t minus = -1;
  // Overwrites the first pair's key length, which sits at offset 4 just after the count.
  std::memcpy(negative.data() + 4, &minus, 4);
  // One pair whose value fills the blob to 16 MiB exactly.
  const std::string full = blob({{"", std::string(16777216 - 12, 'x')}});
  // full has 4 + 4 + 0 + 4 + (16777216 - 12) = 16777216 bytes; this value is one byte longer,
  // making 16777217 bytes in all.
  const std::string over = blob({{"", std::string(16777216 - 11, 'x')}});
  const Case cases[] = {
      {"no pairs", blob({}), ""},
      {"two pairs", blob({{"a", "1"}, {"", ""}}), ""},
      {"2097153 pairs", too_many, kMetadata},
      {"negative length", negative, kMetadata},
      {"exactly 16 MiB", full, ""},
      {"one byte more", over, kMetadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = metadata(c.blob.data());
    EXPECT_EQ(message_of(read), c.message);
    // A successful read gives back exactly the blob's bytes, the count included.
    if (read) { EXPECT_EQ(**read, c.blob); }
  }
  EXPECT_EQ(blob({}).size(), 4u);
  // A null metadata pointer is a success with no metadata, not an error.
  auto none = metadata(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SchemaNode, MetadataStopsAtUnmappedBytes) {
  Pages pages(2);
  // A blob at the end of the first page whose value runs onto the second.
  const std::string b = blob({{"k", "0123456789"}});
  // The blob takes 23 bytes: count 4, key length 4, key 1, value length 4 and value 10. Only the
  // first 13 are placed, ending at the page boundary.
  char* at = pages.page(1) - 13;
  std::memcpy(at, b.data(), 13);  // the count, the key and the value's length
  pages.unmap(1);
  EXPECT_EQ(message_of(metadata(at)), kMetadata);
  // A length field that itself lies past the mapped bytes.
  char* count_only = pages.page(1) - 4;
  const std::int32_t one = 1;
  std::memcpy(count_only, &one, 4);
  // The count of 1 ends exactly at the boundary, so the first key length would have to be read
  // from the unmapped page.
  EXPECT_EQ(message_of(metadata(count_only)), kMetadata);
}

}  // namespace
}  // namespace velquorin::py::arrow::write::schema
