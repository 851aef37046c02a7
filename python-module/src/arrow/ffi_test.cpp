/*
 * Tests the memory checks against real pages, some unmapped and one PROT_NONE, the bounded
 * C-string reader `read::c_text`, and the ownership rules of `Imported`. The test producers record
 * each release callback in a shared ReleaseLog. That lets a test check that every structure was
 * released once, in the order arrays, schema, stream, and only when the import was dropped. Stream
 * cases run from a StreamScript that names which call fails and what error text, if any, the
 * producer offers.
 */
#include "arrow/ffi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arrow/read.h"
#include "arrow/testing/pages.h"
#include "arrow/testing/producer.h"
#include "engine/workers.h"

namespace velquorin::py::arrow {
namespace {

using test::arrow::Made;
using test::arrow::Pages;
using test::arrow::ReleaseLog;
using test::arrow::StreamScript;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Page 2 is unmapped and page 3 is mapped PROT_NONE. The wrap case's length is 2^64 - 1 - first +
// 2, so the last byte sits at first + length - 1 = 2^64, which wraps to 0, below first.
TEST(ArrowMemory, TestsRangesAgainstRealPages) {
  Pages pages(4);
  pages.unmap(2);
  pages.forbid(3);
  struct Case {
    const char* name;
    const void* data;
    std::uint64_t length;
    bool readable;
  };
  // Two whole pages end on page 1's last byte, and one byte more reaches page 2. The 2^60 case is
  // refused whether it wraps or not, since its first mincore chunk already covers page 2. The 2^63
  // case fails the signed-length cap before any mincore call.
  const Case cases[] = {
      {"zero length at null", nullptr, 0, true},
      {"zero length anywhere", pages.page(2), 0, true},
      {"non-zero length at null", nullptr, 1, false},
      {"two whole pages", pages.page(0), 2 * pages.page_size(), true},
      {"last byte on an unmapped page", pages.page(0), 2 * pages.page_size() + 1, false},
      {"first byte on an unmapped page", pages.page(2), 1, false},
      {"a mapped PROT_NONE page passes", pages.page(3), 1, true},
      {"wraps the address space", pages.page(0), ~std::uint64_t{0} - address(pages.page(0)) + 2, false},
      {"2^60 bytes", pages.page(0), std::uint64_t{1} << 60, false},
      {"above the largest signed length", pages.page(0), std::uint64_t{1} << 63, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ffi::bytes(c.data, c.length).has_value(), c.readable);
    // Copying the PROT_NONE page would fault: mapped is not readable.
    if (c.data != pages.page(3)) {
      EXPECT_EQ(ffi::copied(c.data, c.length).has_value(), c.readable);
    }
  }
  // A reversed range is refused outright.
  EXPECT_FALSE(ffi::mapped(address(pages.page(1)), address(pages.page(0))));
  // Expects the untouched bytes at the start of page 0 to read as zeros.
  const std::optional<std::string> copy = ffi::copied(pages.page(0), 3);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, std::string(3, '\0'));
}

// Pages 0 to 16 hold 'a' text, so only the NUL a case writes can end a string there. The reader
// accepts 65536 bytes before the NUL and refuses 65537 bytes with no NUL, and every refusal,
// whatever its cause, carries the same message.
TEST(ArrowMemory, ReadsForeignStringsWithinBounds) {
  // Page 0..16 readable text, 17 unmapped, 18 readable, 19 PROT_NONE.
  Pages pages(20);
  const std::size_t page = pages.page_size();
  pages.unmap(17);
  pages.forbid(19);
  char* text = pages.page(0);
  std::memset(text, 'a', 17 * page);

  struct Case {
    const char* name;
    const char* text;
    std::size_t nul_at;  // where the test writes the NUL; npos: none
    std::optional<std::size_t> read;  // the length read; nothing: refused
  };
  const std::size_t npos = std::string::npos;
  // `nul_at` is an offset from page 0, as are the start pointers, so both rely on the pages being
  // contiguous. The PROT_NONE case writes its NUL at page*19 - 1, the last byte of page 18, so
  // three 'a' bytes are read and page 19 is never touched.
  const Case cases[] = {
      {"65536 bytes and the NUL", text, 65536, 65536},
      {"65537 bytes without a NUL", text, npos, std::nullopt},
      {"a NUL just before an unmapped page", pages.page(17) - 3, page * 17 - 1, 2},
      {"runs into an unmapped page", pages.page(16), npos, std::nullopt},
      {"a first page that is unmapped", pages.page(17), npos, std::nullopt},
      {"3 bytes and the NUL right before a PROT_NONE page", pages.page(19) - 4, page * 19 - 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites all the text, so a NUL left by an earlier case cannot end a later
    // string.
    std::memset(text, 'a', 17 * page);
    std::memset(pages.page(18), 'a', page);
    if (c.nul_at != npos) pages.page(0)[c.nul_at] = '\0';
    const auto read = read::c_text(c.text);
    if (c.read) {
      ASSERT_TRUE(read);
      ASSERT_TRUE(*read);
      EXPECT_EQ((*read)->size(), *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(),
                "an Arrow format, name, or error string has no end within 64 KiB of readable memory");
    }
  }
  // A null pointer is not an error: it reads as success carrying no text.
  const auto absent = read::c_text(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// What a release callback saw of the calling thread.
std::size_t DEPTH_SEEN = 99;

// The take nulls the producer's callbacks, and the move leaves the source holding nothing. So of
// the two objects dropped at the scope's end only `moved` releases, giving exactly one call per
// structure, the array before the schema.
TEST(ArrowImport, ReleasesEachStructureOnceInOrder) {
  auto log = std::make_shared<ReleaseLog>();
  const Made made{log};
  ArrowSchema schema = test::arrow::make_schema(made);
  ArrowArray array = test::arrow::make_array(made, {"a", std::nullopt}, 0);
  {
    auto imported = ffi::Imported::take(&schema, &array);
    ASSERT_TRUE(imported);
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_EQ(array.release, nullptr);
    EXPECT_TRUE(imported->gated());
    ffi::Imported moved(std::move(*imported));
    EXPECT_FALSE(imported->holds());
    EXPECT_EQ(log->count(), 0u);
  }
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"array 0", "schema"}));
}

// After three refusals the test releases the producer's structures itself; a count of two shows
// that the refused takes called none of them.
TEST(ArrowImport, RefusesReleasedStructuresWithoutMovingThem) {
  auto log = std::make_shared<ReleaseLog>();
  const Made made{log};
  ArrowSchema schema = test::arrow::make_schema(made);
  ArrowArray array = test::arrow::make_array(made, {"a"}, 0);
  ArrowSchema released_schema{};
  ArrowArray released_array{};
  auto no_schema = ffi::Imported::take(&released_schema, &array);
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message(), "the Arrow schema was already released");
  auto no_array = ffi::Imported::take(&schema, &released_array);
  ASSERT_FALSE(no_array);
  EXPECT_EQ(no_array.error().message(), "the Arrow array was already released");
  ArrowArrayStream released_stream{};
  auto no_stream = ffi::Imported::take(&released_stream, false);
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().message(), "the Arrow stream was already released");
  // Nothing was moved: the producer still owns both.
  ASSERT_NE(schema.release, nullptr);
  ASSERT_NE(array.release, nullptr);
  array.release(&array);
  schema.release(&schema);
  EXPECT_EQ(log->count(), 2u);
}

// Each script offers three batches, and fail_at is the zero-based get_next call that fails, so
// failing at 2 keeps arrays 0 and 1. A null, non-UTF-8 or unavailable error text yields the
// fallback. A failed or released get_schema leaves only the stream to release.
TEST(ArrowImport, DrainsStreamsAndReleasesWhatAFailureTook) {
  struct Case {
    const char* name;
    StreamScript script;
    std::optional<std::string> failure;
    std::vector<std::string> released;
  };
  const std::vector<std::optional<std::string>> rows = {"x", std::nullopt};
  const auto script = [&](StreamScript::Fail fail, int at, StreamScript::Text text) {
    StreamScript s;
    s.batches = {rows, rows, rows};
    s.fail = fail;
    s.fail_at = at;
    s.text = text;
    return s;
  };
  using F = StreamScript::Fail;
  using T = StreamScript::Text;
  const std::vector<Case> cases = {
      {"three batches", script(F::None, 0, T::Given), std::nullopt,
       {"array 0", "array 1", "array 2", "schema", "stream"}},
      {"get_next fails at its third call", script(F::Next, 2, T::Given), "the producer failed",
       {"array 0", "array 1", "schema", "stream"}},
      {"get_next fails with a null text", script(F::Next, 0, T::Null), "the Arrow stream stopped mid-column",
       {"schema", "stream"}},
      {"get_next fails with bytes that are not UTF-8", script(F::Next, 1, T::NotUtf8),
       "the Arrow stream stopped mid-column", {"array 0", "schema", "stream"}},
      {"get_next fails without get_last_error", script(F::Next, 0, T::NoCallback),
       "the Arrow stream stopped mid-column", {"schema", "stream"}},
      {"no get_next", script(F::NoGetNext, 0, T::Given), "the Arrow stream stopped mid-column",
       {"schema", "stream"}},
      {"get_schema fails", script(F::Schema, 0, T::Given), "the producer failed", {"stream"}},
      {"get_schema fails with a null text", script(F::Schema, 0, T::Null),
       "the Arrow stream would not name its schema", {"stream"}},
      // The text of a success may not be asked for: the fallback stands.
      {"get_schema leaves the schema released", script(F::SchemaLeftReleased, 0, T::Given),
       "the Arrow stream would not name its schema", {"stream"}},
      {"no get_schema", script(F::NoGetSchema, 0, T::Given), "the Arrow stream would not name its schema",
       {"stream"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<ReleaseLog>();
    ArrowArrayStream stream = test::arrow::make_stream(Made{log}, c.script);
    {
      auto imported = ffi::Imported::take(&stream, false);
      ASSERT_TRUE(imported);
      EXPECT_EQ(stream.release, nullptr);
      const auto drained = imported->drain();
      if (c.failure) {
        ASSERT_FALSE(drained);
        EXPECT_EQ(drained.error().message(), *c.failure);
      } else {
        ASSERT_TRUE(drained);
        EXPECT_EQ(imported->arrays().size(), 3u);
      }
      // The text was read before anything was released.
      EXPECT_EQ(log->count(), 0u);
    }
    // The releases happen when `imported` is dropped at the end of the inner scope, through the
    // ungated path, since it was taken with gated false.
    EXPECT_EQ(log->calls(), c.released);
  }
}

// Records the diagnostic depth that the release callback runs at, then marks the array released as
// a producer's callback would.
void remember_depth(ArrowArray* array) {
  DEPTH_SEEN = engine::workers::DIAGNOSTIC_DEPTH;
  array->release = nullptr;
}

// The depth is raised to 3; the drop must run the callback at 0 and leave 3 in place afterwards.
// The schema's captureless lambda converts to the plain function pointer the field holds.
TEST(ArrowImport, CallsReleaseAtDepthZeroAndRestoresTheDepth) {
  engine::workers::DiagnosticDepth raised(3);
  ArrowSchema schema{};
  schema.release = [](ArrowSchema* s) { s->release = nullptr; };
  ArrowArray array{};
  array.release = remember_depth;
  {
    auto imported = ffi::Imported::take(&schema, &array);
    ASSERT_TRUE(imported);
  }
  EXPECT_EQ(DEPTH_SEEN, 0u);
  EXPECT_EQ(engine::workers::DIAGNOSTIC_DEPTH, 3u);
}

}  // namespace
}  // namespace velquorin::py::arrow
