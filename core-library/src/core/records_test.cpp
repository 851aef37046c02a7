/*
 * Checks how Reading turns raw bytes into a Record, how Reading::make refuses pointer sets, and
 * how chosen fields become evidence, along with the fixed sentence of each refusal. Most checks
 * reduce an outcome to a message string, with "ok" or an empty string for success, so a changed
 * sentence fails here. Each table of cases is walked in a loop, and SCOPED_TRACE names the failing
 * row.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/render.h"

namespace velquorin::core::records {
namespace {

using json::Json;
using pointer::Pointer;

// Both Pointer::make and Reading::make are dereferenced unchecked, so every text passed must be a
// valid pointer and the mode and pointers must be a set that make accepts (no text lines with
// pointers, no shared last token).
Reading reading(Mode mode, std::vector<std::string_view> texts = {}) {
  std::vector<Pointer> pointers;
  for (auto t : texts) pointers.push_back(*Pointer::make(t));
  return *Reading::make(mode, std::move(pointers));
}

// Success collapses to "ok", so accepted and refused rows share one expected column.
std::string message_of(const std::expected<Record, RecordError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(Records, LineModesDropOneLineFeedAndTheCarriageReturnBeforeIt) {
  struct Case {
    Mode mode;
    std::string_view bytes, text;
  };
  // Only one trailing line feed is dropped, plus a single carriage return just before it:
  // "a\r\r\n" keeps "a\r" and "a\n\n" keeps "a\n". A lone "\r" is kept, and WholeInput returns the
  // bytes unchanged.
  const Case cases[] = {
      {Mode::TextLines, "a\r\n", "a"},
      {Mode::TextLines, "a\n", "a"},
      {Mode::TextLines, "a\r", "a\r"},
      {Mode::TextLines, "a\n\n", "a\n"},
      {Mode::TextLines, "a\r\r\n", "a\r"},
      {Mode::TextLines, "\n", ""},
      {Mode::WholeInput, "a\n", "a\n"},
      {Mode::WholeInput, "a\r\n", "a\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = reading(c.mode).record(c.bytes);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->is_text());
    EXPECT_EQ(r->text(), c.text);
  }
  // The "\r\n" is stripped before parsing, so the JSON line equals the parse of the bare object.
  auto j = reading(Mode::JsonLines).record("{\"k\":1}\r\n");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->json(), *Json::parse(R"({"k":1})"));
}

TEST(Records, SixteenMebibytesIsTheLargestRecord) {
  const std::string too_large = "the record is over 16 MiB, which is far past what a backend reads "
                                "in one request";
  // Exactly 16,777,216 bytes are accepted. The same bytes plus "\r\n" still pass in TextLines
  // because the ending is dropped first. In WholeInput a "\n" is kept, which makes 16,777,217
  // bytes and is refused.
  std::string exact(kMaxRecordBytes, 'a');
  EXPECT_EQ(message_of(reading(Mode::WholeInput).record(exact)), "ok");
  // The line ending is not counted.
  EXPECT_EQ(message_of(reading(Mode::TextLines).record(exact + "\r\n")), "ok");
  EXPECT_EQ(message_of(reading(Mode::WholeInput).record(exact + "\n")), too_large);
  EXPECT_EQ(message_of(reading(Mode::TextLines).record(exact + "a")), too_large);
  // Size is checked before the bytes are decoded.
  EXPECT_EQ(message_of(reading(Mode::JsonLines).record(std::string(kMaxRecordBytes + 1, '\xff'))),
            too_large);
}

TEST(Records, RefusesWhatIsNotUtf8OrNotJson) {
  struct Case {
    const char* name;
    Mode mode;
    std::vector<std::string_view> pointers;
    std::string_view bytes, message;
  };
  const std::string_view not_utf8 = "the record is not valid UTF-8";
  const Case cases[] = {
      {"two- and four-byte characters", Mode::TextLines, {}, "\xe2\x82\xac \xf0\x9d\x84\x9e", "ok"},
      {"stray byte", Mode::TextLines, {}, "a\xff", not_utf8},
      {"overlong slash", Mode::TextLines, {}, "\xc0\xaf", not_utf8},
      {"surrogate", Mode::WholeInput, {}, "\xed\xa0\x80", not_utf8},
      {"cut character", Mode::TextLines, {}, "\xe2\x82", not_utf8},
      {"above U+10FFFF", Mode::TextLines, {}, "\xf4\x90\x80\x80", not_utf8},
      {"whole input cut inside an object", Mode::WholeInput, {"/a"}, "{\n  \"a\": ",
       "the input is not valid JSON: the JSON at line 2 column 8 is not one"},
      {"the same bytes as a JSON line", Mode::JsonLines, {}, "{\n  \"a\": ",
       "the record is not valid JSON"},
      {"text read as whole input with a pointer", Mode::WholeInput, {"/a"}, "hello",
       "the input is not valid JSON: the JSON at line 1 column 1 is not one"},
      {"repeated member in whole input", Mode::WholeInput, {"/a"}, R"({"a":1,"a":2})",
       "a JSON record holds each member name once, and one name arrived twice"},
      {"whole input without pointers stays text", Mode::WholeInput, {}, "{", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reading(c.mode, c.pointers).record(c.bytes);
    EXPECT_EQ(message_of(r), c.message);
    // With pointers given, an accepted record must have been parsed rather than kept as text.
    if (r && !c.pointers.empty()) {
      EXPECT_FALSE(r->is_text());
    }
  }
}

TEST(Records, ReadingRefusesPointersThatCannotBuildOneObject) {
  struct Case {
    Mode mode;
    std::vector<std::string_view> pointers;
    std::string_view message;  // empty: built
  };
  // "" has no tokens and so counts as ending in the empty token, while "/" has one empty token, so
  // the two clash on ``. "/x/a" and "/a/x" end in different tokens and are accepted.
  const Case cases[] = {
      {Mode::TextLines, {"/a"}, "--field: a text line has no members, so --lines takes no pointer"},
      {Mode::JsonLines, {"/a/x", "/b/x"},
       "--field: two pointers end in `x`, and one evidence object holds each name once"},
      {Mode::JsonLines, {"", "/"},
       "--field: two pointers end in ``, and one evidence object holds each name once"},
      // Pairs are taken first against first: /a/x meets /d/x before /b/y meets /c/y.
      {Mode::WholeInput, {"/a/x", "/b/y", "/c/y", "/d/x"},
       "--field: two pointers end in `x`, and one evidence object holds each name once"},
      {Mode::JsonLines, {"/x/a", "/a/x"}, ""},
      {Mode::TextLines, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Pointer> pointers;
    for (auto t : c.pointers) pointers.push_back(*Pointer::make(t));
    auto r = Reading::make(c.mode, std::move(pointers));
    // An empty string stands for success, the same convention as the message column.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
  }
  // Reading::make in these rows never yields TextLineForOn, so its sentence is checked directly,
  // with `text` as the question's name.
  EXPECT_EQ((ReadingError{ReadingErrorKind::TextLineForOn, "q1"}).message(),
            "question `q1` reads `on`, and a --lines record is text with no members");
}

TEST(Records, SelectsFieldsAndMakesEvidence) {
  struct Case {
    const char* name;
    std::vector<std::string_view> pointers;
    std::string_view record;
    // "text:..." for plain evidence, "json:..." for structured, else a message.
    std::string_view expected;
  };
  const std::string_view ann = R"({"name":"Ann","meta":{"age":3},"n":null,"b":true,"s":" "})";
  // Two pointers build an object keyed by their last tokens (name, age). "/x~1y" is reported as
  // written, and because it is the first missing pointer, "/z" is never reached. A whole object is
  // rewritten on one line without spaces, and "4.50" comes back as "4.5".
  const Case cases[] = {
      {"two pointers build an object", {"/name", "/meta/age"}, ann,
       R"(json:{"name":"Ann","age":3})"},
      {"one string", {"/name"}, ann, "text:Ann"},
      {"one number", {"/meta/age"}, ann, "text:3"},
      {"one null", {"/n"}, ann, "text:null"},
      {"one boolean", {"/b"}, ann, "text:true"},
      {"one object", {"/meta"}, ann, R"(json:{"age":3})"},
      {"one blank string", {"/s"}, ann, "the evidence is empty or blank"},
      {"missing field", {"/meta/name"}, ann, "the record holds nothing at `/meta/name`"},
      {"first missing of several", {"/name", "/x~1y", "/z"}, ann,
       "the record holds nothing at `/x~1y`"},
      {"whole object", {}, R"({"k": 1})", R"(text:{"k":1})"},
      {"whole string", {}, R"("hi there")", "text:hi there"},
      {"whole blank string", {}, R"("   ")", "the evidence is empty or blank"},
      {"whole number", {}, "4.50", "text:4.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading r = reading(Mode::JsonLines, c.pointers);
    auto record = r.record(c.record);
    ASSERT_TRUE(record) << record.error().message();
    // The record is passed as a const reference, so the copying overload of chosen is the one run.
    auto selected = r.chosen(record->json());
    std::string got;
    if (!selected) {
      got = selected.error().message();
    } else if (auto e = std::move(*selected).evidence(); !e) {
      got = e.error().message();
    } else if (e->is_text()) {
      got = "text:" + e->text();
    } else {
      got = "json:" + *render::json_line(e->value());
    }
    EXPECT_EQ(got, c.expected);
  }
  // A blank text selection is refused with the same sentence as a blank chosen string.
  auto blank_text = Selected::of_text(" \t").evidence();
  ASSERT_FALSE(blank_text);
  EXPECT_EQ(blank_text.error().message(), "the evidence is empty or blank");
}

TEST(Records, WritesTextRecordsAsStringsAndJsonRecordsAsThemselves) {
  // A text record becomes a JSON string with its quotes and line feed escaped. A JSON record is
  // rewritten on one line, and the expected output keeps `2.0` rather than `2`.
  EXPECT_EQ(*render::json_line(Record(std::string("say \"hi\"\n"))), R"("say \"hi\"\n")");
  EXPECT_EQ(*render::json_line(Record(*Json::parse(R"({"a": [1, 2.0]})"))), R"({"a":[1,2.0]})");
}

TEST(Records, SentencesOfRefusalsRaisedByOtherReaders) {
  struct Case {
    RecordError error;
    std::string_view message;
  };
  // These refusals come from other readers, so each is built directly to pin its sentence. The
  // Labels row takes its text from question::message, so it follows that module's wording.
  const Case cases[] = {
      {{RecordError::EntityNotString{"/e"}},
       "the entity value at `/e` is not a string"},
      {{RecordError::EntityDocument{}}, "the entity document is one JSON array"},
      {{RecordError::TextEvidenceForOn{"tone"}},
       "question `tone` reads `on`, and this record's evidence is text with no members"},
      {{RecordError::OptionsShape{"/opts"}},
       "the options at `/opts` are a list of labels or a map from each label to its description"},
      {{RecordError::NotStructured{}},
       "the structured evidence is not an object or a list"},
      {{RecordError::NotWritable{}}, "the document could not be written as JSON"},
      {{RecordError::LinesWithPointer{}},
       "--field: a text line has no members, so --lines takes no pointer"},
      {{RecordError::Labels{question::LabelsError{question::LabelsError::Kind::TagCount}}},
       std::string_view(question::message(question::LabelsError::Kind::TagCount))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace velquorin::core::records
