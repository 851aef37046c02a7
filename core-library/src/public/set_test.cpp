/*
 * Tests the question-set loading path and its builder. Files are read through question_file, which
 * enforces a size cap and a UTF-8 check. QuestionSet::load reports read and parse failures as
 * Local errors, while from_json reports the same parse failures as Usage errors.
 * QuestionSetBuilder takes or refuses members one call at a time. Each test writes into its own
 * TempFolder, and builder calls are chained by moving out of each returned expected before the
 * next call.
 */
#include "public/set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "public/question_file.h"
#include "testing/temp_folder.h"

namespace velquorin::public_::set {
namespace {

using error::Kind;
using velquorin::test::TempFolder;

// Writes the bytes unchanged in binary mode and returns the file's path, so a test can plant exact
// byte sequences, including ones that are not UTF-8.
std::string write(const TempFolder& folder, const char* name, const std::string& bytes) {
  const std::string path = folder / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A JSON text of exactly `size` bytes: a set padded with spaces.
std::string set_text_of_size(std::size_t size) {
  // The base text is much shorter than either size asked for here. resize pads it with trailing
  // spaces, which JSON reads as white space, so the padded text still parses as the same set.
  std::string text = R"({"version":1,"questions":{"red":{"decide":"is it red?"}}})";
  text.resize(size, ' ');
  return text;
}

// 1'048'576 bytes is exactly one mebibyte, and both the raw reader and load accept it. One byte
// more makes the reader report TooLarge, which load turns into a Local error with its own message.
TEST(PublicQuestionFile, ReadsUpToOneMebibyte) {
  TempFolder folder;
  const std::string exact = write(folder, "exact.json", set_text_of_size(1'048'576));
  const std::string over = write(folder, "over.json", set_text_of_size(1'048'577));
  auto read = question_file::read_question_file(exact);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1'048'576u);
  EXPECT_TRUE(QuestionSet::load(exact));
  EXPECT_EQ(question_file::read_question_file(over).error().kind,
            question_file::ReadErrorKind::TooLarge);
  auto too_large = QuestionSet::load(over);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), Kind::Local);
  EXPECT_EQ(too_large.error().message(), "the question set is too large");
}

// The reader tells a non-UTF-8 file apart with NotUtf8. load, however, gives one Local message for
// that file, for a missing file and for a folder, so its callers cannot tell the three apart.
TEST(PublicQuestionFile, UnreadableAndNotUtf8ReadAlike) {
  TempFolder folder;
  const std::string latin1 = write(folder, "latin1.json", "{\"version\":1,\"x\":\"\xe9\"}");
  EXPECT_EQ(question_file::read_question_file(latin1).error().kind,
            question_file::ReadErrorKind::NotUtf8);
  for (const std::string& path : {latin1, (folder / "missing.json").string(), folder.path().string()}) {
    SCOPED_TRACE(path);
    auto loaded = QuestionSet::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Kind::Local);
    EXPECT_EQ(loaded.error().message(), "the question set could not be read");
  }
  // load_text builds its message from the label it is given, here "recognize file".
  auto recognize = question_file::load_text(folder / "missing.json", "recognize file");
  EXPECT_EQ(recognize.error().message(), "the recognize file could not be read");
}

// Version 2 is refused either way. The same text is Usage through from_json but Local through
// load, while the message stays identical, as the last check shows.
TEST(PublicQuestionSet, LoadIsLocalWhereFromJsonIsUsage) {
  TempFolder folder;
  const std::string text = R"({"version":2,"questions":{"red":{"decide":"is it red?"}}})";
  auto from_text = QuestionSet::from_json(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().kind(), Kind::Usage);
  auto from_file = QuestionSet::load(write(folder, "v2.json", text));
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().kind(), Kind::Local);
  EXPECT_EQ(from_file.error().message(), from_text.error().message());
}

// Unwraps without checking; every JSON given to it in these tests is expected to parse.
question::Question decide(const char* json) { return *question::Question::from_json(json); }

// The table is ordered by which check fires first. An unsupported verb is refused even under the
// invalid name "BAD", then model, then profile, then the name's form, and a duplicate only once
// the name itself is valid.
TEST(PublicQuestionSetBuilder, RefusesInOrder) {
  struct Case {
    const char* name;
    std::expected<question::Question, error::Error> question;
    const char* message;
  };
  const Case cases[] = {
      {"BAD", question::Question::rank("order them"),
       "a question set takes decide, choose, tag, and score questions"},
      {"BAD", question::Question::find("which?"),
       "a question set takes decide, choose, tag, and score questions"},
      {"BAD", decide(R"({"decide":"red?","model":"m"})"),
       "a question set member takes no model; the engine names it"},
      {"BAD", decide(R"({"decide":"red?","profile":"p"})"),
       "a question set member takes no profile; name it on the set"},
      {"Red", decide(R"({"decide":"red?"})"),
       "`questions.Red` uses lowercase letters, digits, and underscores, and is not empty"},
      {"", decide(R"({"decide":"red?"})"),
       "`questions.` uses lowercase letters, digits, and underscores, and is not empty"},
      {"red", decide(R"({"decide":"red?"})"), "`red` appears more than once in the question set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Checked before the builder runs, because rank, find and decide build the question outside
    // it.
    ASSERT_TRUE(c.question);
    // Each case gets a fresh builder holding "red", because a refused call consumes the builder it
    // was given.
    auto first = QuestionSetBuilder().question("red", decide(R"({"decide":"red?"})"));
    ASSERT_TRUE(first);
    // The empty name appears as "`questions.`", so names are quoted exactly as given.
    auto refused = std::move(*first).question(c.name, *c.question);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Usage);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// Members keep insertion order, and a "low:high" threshold becomes a band on the decide member.
TEST(PublicQuestionSetBuilder, BuildsMembersInOrderWithBandedDecide) {
  auto builder = QuestionSetBuilder().question("red", decide(R"({"decide":"red?","threshold":"0.2:0.8"})"));
  ASSERT_TRUE(builder);
  builder = std::move(*builder).question("size", decide(R"({"score":"how big?","levels":["s","l"]})"));
  ASSERT_TRUE(builder);
  auto set = std::move(*builder).build();
  ASSERT_TRUE(set) << set.error().message();
  const auto& members = set->core().questions();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "red");
  ASSERT_TRUE(members[0].threshold);
  EXPECT_TRUE(members[0].threshold->is_band());
  EXPECT_EQ(members[1].name, "size");
  EXPECT_EQ(members[1].question.verb(), core::question::Verb::Score);

  // A builder with no members refuses to build.
  auto empty = QuestionSetBuilder().build();
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace velquorin::public_::set
