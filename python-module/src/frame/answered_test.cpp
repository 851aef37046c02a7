// The annotate columns made from records as the engine would give them:
// answers taken by position, failure markers read by member name, and the
// refusals of records that do not fit.
#include "frame/answered.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquorin::py::frame {
namespace {

using arrow::write::Cells;
using arrow::write::FailureMarker;
using public_::annotated::AnnotatedRecord;
using public_::annotated::AnnotationKind;
using public_::annotated::NamedAnnotation;
using public_::question::Kind;
using stop::Stop;

// A choose-style answer with its label, which is what the choose column reads.
NamedAnnotation choice(std::string name, std::string label) {
  NamedAnnotation a;
  a.name = std::move(name);
  a.kind = AnnotationKind::Choice;
  a.label = std::move(label);
  return a;
}

// A tag-style answer carrying its label list.
NamedAnnotation tags(std::string name, std::vector<std::string> labels) {
  NamedAnnotation a;
  a.name = std::move(name);
  a.kind = AnnotationKind::Tags;
  a.labels = std::move(labels);
  return a;
}

// A failed answer carries no label; its marker comes only from the record's written JSON.
NamedAnnotation failed(std::string name) {
  NamedAnnotation a;
  a.name = std::move(name);
  a.kind = AnnotationKind::Failed;
  return a;
}

// A record over `text`, with its annotations by position and `json` as the engine's written line,
// the only place failure markers are read from.
AnnotatedRecord<std::string_view> record(std::string_view text, std::vector<NamedAnnotation> named,
                                         std::string json) {
  return AnnotatedRecord<std::string_view>{text, std::move(named),
                                           public_::results::Written(std::move(json))};
}

// Sets the records count to 3 so a test can tell that a refusal carries these facts; details start
// empty.
result::Completed<Records> drained(Records records) {
  stop::Facts facts;
  facts.records = 3;
  return result::Completed<Records>{facts, std::move(records), {}};
}

// Two members, so each record needs two annotations. Member 0 makes a UTF-8 column and member 1 a
// list column, as the assertions below read them.
const std::vector<Member> kMembers = {{"size", Kind::Choose}, {"tags", Kind::Tag}};
// A written member value in the shape marker_of reads: an object whose "failed" object holds text
// kind and cause.
constexpr std::string_view kMarker = R"({"failed":{"kind":"backend","cause":"no answer"}})";

// Each case is one present row with one record. Every case is refused, and the refusal text tells
// which check fired.
TEST(Columns, RefusalsOfRecordsThatDoNotFit) {
  const std::vector<std::optional<std::string_view>> rows = {"a"};
  struct Case {
    const char* name;
    std::vector<NamedAnnotation> named;
    std::string json;
    std::string refusal;
  };
  // The first two cases have no failed answer, yet they are refused because every written record
  // is scanned. The last case reaches the positional check for member 1.
  const Case cases[] = {
      {"written text not an object", {choice("size", "s"), tags("tags", {})}, "[1]",
       "the engine wrote a record the door cannot read: the record is not a JSON object"},
      {"written text not JSON", {choice("size", "s"), tags("tags", {})}, R"({"size":)",
       "the engine wrote a record the door cannot read: the record is not valid JSON"},
      {"no member for a failed question", {failed("size"), tags("tags", {})}, R"({"tags":[]})",
       "the engine's record has no member size"},
      {"a member that does not parse", {failed("size"), tags("tags", {})},
       R"({"size":{"failed":tru},"tags":[]})",
       "the engine's failure marker did not parse: the record is not valid JSON"},
      {"no failed member", {failed("size"), tags("tags", {})}, R"({"size":{"kind":"backend"},"tags":[]})",
       "the engine's failure marker is missing"},
      {"the member is not an object", {failed("size"), tags("tags", {})}, R"({"size":"s","tags":[]})",
       "the engine's failure marker is missing"},
      {"failed without cause", {choice("size", "s"), failed("tags")},
       R"({"size":"s","tags":{"failed":{"kind":"backend"}}})", "the engine's failure marker has no cause"},
      {"a kind that is a number", {choice("size", "s"), failed("tags")},
       R"({"size":"s","tags":{"failed":{"kind":7,"cause":"x"}}})", "the engine's failure marker has no kind"},
      {"fewer annotations than members", {choice("size", "s")}, R"({"size":"s"})",
       "the engine answered a record with no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records;
    records.push_back(record("a", c.named, c.json));
    auto out = columns(kMembers, rows, drained(std::move(records)));
    ASSERT_FALSE(out);
    // A record that does not fit gives a refusal, not an engine error.
    const auto* refused = std::get_if<Stop::Refused>(&out.error().alternative);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->text, c.refusal);
    ASSERT_TRUE(refused->facts);
    EXPECT_EQ(refused->facts->records, 3u) << "a refusal carries the call's facts";
  }
}

// Row 0 is null, so two records cover three rows.
TEST(Columns, NullRowsFailedAnswersAndPositions) {
  const std::vector<std::optional<std::string_view>> rows = {std::nullopt, "a", "b"};
  Records records;
  records.push_back(record("a", {choice("size", "m"), failed("tags")},
                           R"({"size":"m","tags":)" + std::string(kMarker) + "}"));
  // Answers are taken by position whatever names they carry.
  records.push_back(record("b", {tags("other", {"x"}), choice("size", "l")}, R"({"size":"l","tags":["x"]})"));
  auto out = columns(kMembers, rows, drained(std::move(records)));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->value.size(), 3u);
  EXPECT_EQ(out->value[0].first, "size");
  EXPECT_EQ(out->value[1].first, "tags");
  EXPECT_EQ(out->value[2].first, "failed");
  EXPECT_EQ(out->facts.records, 3u);
  EXPECT_TRUE(out->details.empty());

  // The second record's first answer is a tags answer: a choose column reads
  // no label from it.
  const auto& size = std::get<Cells::Utf8>(out->value[0].second.cells);
  // Row 0 is null and row 1 has label m. Row 2 is null because its first answer is a tags answer,
  // which has no label for the choose column.
  EXPECT_EQ(size.rows, (std::vector<std::optional<std::string>>{std::nullopt, "m", std::nullopt}));
  const auto& tag_rows = std::get<Cells::List>(out->value[1].second.cells);
  // Row 1's tags answer failed and row 2's second answer is a choice, so no row gives a list.
  EXPECT_EQ(tag_rows.rows,
            (std::vector<std::optional<std::vector<std::string>>>{std::nullopt, std::nullopt, std::nullopt}));
  const auto& failures = std::get<Cells::Failures>(out->value[2].second.cells);
  EXPECT_EQ(failures.questions, (std::vector<std::string>{"size", "tags"}));
  using Markers = std::vector<std::optional<FailureMarker>>;
  // Only row 1's tags slot holds a marker, read from its written "tags" member. The null row still
  // gets one empty slot per member.
  EXPECT_EQ(failures.rows, (std::vector<Markers>{
                               {std::nullopt, std::nullopt},
                               {std::nullopt, FailureMarker{"backend", "no answer"}},
                               {std::nullopt, std::nullopt},
                           }));
}

// With no members, the written `{}` is read but nothing is looked up in it. The failures column
// still has one row per input row, null rows included.
TEST(Columns, ASetWithoutMembersGivesOnlyFailed) {
  const std::vector<std::optional<std::string_view>> rows = {"a", std::nullopt};
  Records records;
  records.push_back(record("a", {}, "{}"));
  auto out = columns({}, rows, drained(std::move(records)));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->value.size(), 1u);
  EXPECT_EQ(out->value[0].first, "failed");
  const auto& failures = std::get<Cells::Failures>(out->value[0].second.cells);
  EXPECT_TRUE(failures.questions.empty());
  EXPECT_EQ(failures.rows.size(), 2u);
}

// Two rows but only one record, so the alignment refusal comes back as it is, before any record is
// read.
TEST(Columns, AlignmentRefusalsPassThrough) {
  const std::vector<std::optional<std::string_view>> rows = {"a", "b"};
  Records records;
  records.push_back(record("a", {choice("size", "s"), tags("tags", {})}, R"({"size":"s","tags":[]})"));
  auto out = columns(kMembers, rows, drained(std::move(records)));
  ASSERT_FALSE(out);
  EXPECT_EQ(std::get<Stop::Refused>(out.error().alternative).text, "the engine omitted an input row");
}

// kind reads as text. A number for cause, or a failed value that is not an object, gives the
// no-member sentence.
TEST(FailureCell, KindAndCauseAreTexts) {
  const auto marker = core::json::Json::parse(R"({"kind":"backend","cause":7})").value();
  EXPECT_EQ(failure_cell(marker, "kind"), "backend");
  EXPECT_EQ(failure_cell(marker, "cause").error(), "the engine's failure marker has no cause");
  EXPECT_EQ(failure_cell(core::json::Json("x"), "kind").error(), "the engine's failure marker has no kind");
}

}  // namespace
}  // namespace velquorin::py::frame
