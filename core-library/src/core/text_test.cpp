/*
 * Tests the checked-text builders through their public results. It checks the error kind each
 * builder gives for blank input, the fixed sentences, what is kept or trimmed, and which
 * characters a model name or a printable line may hold. Byte escapes are UTF-8, because the
 * builders decode their input that way.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace velquorin::core::text {
namespace {

// Every blank text is refused by every checked-text type with its own sentence.
TEST(Text, BlankTextsAreRefusedByEveryType) {
  // Single, repeated, mixed and multi-byte white-space runs. Each must be blank to every builder,
  // and each builder reports its own kind.
  const std::string blanks[] = {
      "", "   ", "\t\t", "\xC2\xA0", "\xE3\x80\x80", " \n\r\v\f\t",
      "\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
  };
  for (const std::string& b : blanks) {
    SCOPED_TRACE(testing::PrintToString(b));
    EXPECT_EQ(QuestionText::make(b).error().kind(), BlankTextError::Kind::Question);
    EXPECT_EQ(Meaning::make(b).error().kind(), BlankTextError::Kind::Meaning);
    EXPECT_EQ(Description::make(b).error().kind(), BlankTextError::Kind::Description);
    EXPECT_EQ(Evidence::make(b).error().kind(), BlankTextError::Kind::Evidence);
    // ModelName reports ModelNameBlank rather than ModelNameCharacters, because trimming leaves
    // nothing before the character rule runs.
    EXPECT_EQ(ModelName::make(b).error().kind(), BlankTextError::Kind::ModelNameBlank);
    EXPECT_EQ(Url::make(b).error().kind(), BlankTextError::Kind::Url);
  }
  // Characters that look empty but are not White_Space are text.
  for (const std::string& t : {std::string("\xE2\x80\x8B"), std::string("\xE2\x81\xA0")}) {
    EXPECT_TRUE(QuestionText::make(t).has_value());
  }
}

TEST(Text, MessagesAreTheFixedSentences) {
  struct Case {
    BlankTextError::Kind e;
    std::string_view text;
  };
  const Case cases[] = {
      {BlankTextError::Kind::Question, "a question is text, not white space"},
      {BlankTextError::Kind::Evidence, "the evidence is empty or blank"},
      {BlankTextError::Kind::ModelNameBlank, "a model name is text, not white space"},
      {BlankTextError::Kind::ModelNameCharacters,
       "a model name holds no control character or white space but a plain space"},
      {BlankTextError::Kind::Url, "a URL is text, not white space"},
      {BlankTextError::Kind::Meaning, "what yes or no means is text, not white space"},
      {BlankTextError::Kind::Description, "a description is text, not white space"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(c.e), c.text);
    // The free function and the member must give the same sentence for each kind.
    EXPECT_EQ(BlankTextError{c.e}.message(), c.text);
  }
  EXPECT_EQ(StructuredEvidenceError{}.message(), "the structured evidence is not an object or a list");
}

TEST(Text, TextsAreKeptUntrimmedButModelNamesTrimmed) {
  EXPECT_EQ(QuestionText::make("  Is it? ")->value().as_string(), "  Is it? ");
  EXPECT_EQ(Evidence::make(" e ")->text(), " e ");
  EXPECT_EQ(Url::make(" http://x ")->text(), " http://x ");
  // Only ModelName trims, and it trims multi-byte white space as well as tabs. The other texts
  // keep their surrounding spaces exactly.
  EXPECT_EQ(ModelName::make("\xE3\x80\x80 my model\t ")->text(), "my model");
}

TEST(Text, ModelNameCharacters) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Among white space only the plain space passes, and control characters fail as well. The last
  // row, a multi-byte character that is neither control nor white space, passes.
  const Case cases[] = {
      {"a b", true},        {"a\tb", false},         {"a\nb", false},
      {"a\xC2\x85" "b", false}, {"a\xC2\xA0" "b", false}, {"a\xE2\x80\x89" "b", false},
      {"a\x7F" "b", false}, {"a\xC2\x9F" "b", false}, {"gpt-\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    auto r = ModelName::make(c.name);
    if (c.ok) {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_EQ(r.error().kind(), BlankTextError::Kind::ModelNameCharacters);
    }
  }
}

TEST(Text, StructuredEvidenceIsAnObjectOrAList) {
  // Empty and filled objects and arrays pass and are not plain text. Scalars are refused,
  // including a JSON string.
  for (std::string_view ok : {"{}", "[]", "{\"a\":1}", "[1]"}) {
    auto e = Evidence::structured(*json::Json::parse(ok));
    ASSERT_TRUE(e.has_value()) << ok;
    EXPECT_FALSE(e->is_text());
  }
  for (std::string_view bad : {"1", "\"s\"", "true", "null"}) {
    EXPECT_FALSE(Evidence::structured(*json::Json::parse(bad)).has_value()) << bad;
  }
  // A plain text and a JSON string of the same text are different evidence.
  EXPECT_EQ(Evidence::make("x")->kind(), Evidence::Kind::Text);
}

TEST(Text, PrintableLine) {
  // Only control characters fail here: tab, DEL and a two-byte C1 control. The no-break space in
  // the last row passes, since white space that is not a control is allowed.
  EXPECT_TRUE(is_printable_line("a b/\xC3\xA9"));
  EXPECT_FALSE(is_printable_line("a\tb"));
  EXPECT_FALSE(is_printable_line("a\x7F"));
  EXPECT_FALSE(is_printable_line("a\xC2\x80"));
  EXPECT_TRUE(is_printable_line("a\xC2\xA0"));
}

}  // namespace
}  // namespace velquorin::core::text
