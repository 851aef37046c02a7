/*
 * Tests the public question layer: the single cut check, description checks and rendering, the
 * find, rank and offering-none constructors, and how from_json picks the kind, keeps named fields
 * and refuses bad files. The table-driven tests loop over their cases under SCOPED_TRACE, so a
 * failure shows the input that caused it.
 */
#include "public/question.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velquorin::public_::question {
namespace {

using error::Kind;

TEST(PublicQuestion, CutsAreFiniteAndWithinZeroAndOne) {
  struct Case {
    double value;
    const char* message;  // null: accepted
  };
  // Both zeros and a value just past one fail the range check with one sentence. Infinity and NaN
  // fail a separate finiteness check with another sentence, so the expected message shows which
  // check refused.
  const Case cases[] = {
      {1.0, nullptr},
      {0.5, nullptr},
      {0.0, "a single cut is above zero and at most one"},
      {-0.0, "a single cut is above zero and at most one"},
      {1.0000001, "a single cut is above zero and at most one"},
      {std::numeric_limits<double>::infinity(), "a threshold is a finite number"},
      {std::nan(""), "a threshold is a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto t = cut(c.value);
    // A null message marks an accepted value, and cut_value must give that input back exactly.
    if (!c.message) {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->cut_value(), c.value);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), Kind::Usage);
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(PublicQuestion, Descriptions) {
  EXPECT_EQ(Description::text("  ").error().message(), "a description is text, not white space");
  auto d = Description::text("a \"quoted\" word");
  ASSERT_TRUE(d);
  // line() renders the description as a JSON string with its inner quotes escaped.
  EXPECT_EQ(d->line(), R"("a \"quoted\" word")");
  // A JSON null is accepted by of and converts in core. A boolean passes of but is refused by
  // core.
  EXPECT_TRUE(Description::core(*Description::of(core::json::Json(nullptr))));
  auto boolean = Description::core(*Description::of(core::json::Json(true)));
  ASSERT_FALSE(boolean);
  EXPECT_EQ(boolean.error().message(), "a description is text or an object");
}

TEST(PublicQuestion, FindAndRankCarryTheirTextInADecideQuestion) {
  auto find = Question::find("which one is red?");
  ASSERT_TRUE(find);
  EXPECT_EQ(find->kind(), question::Kind::Find);
  EXPECT_EQ(find->question().verb(), core::question::Verb::Decide);
  EXPECT_EQ(find->question().text().value().as_string(), "which one is red?");
  // A plain find carries no threshold, model or settings.
  EXPECT_FALSE(find->threshold() || find->model() || find->settings());

  auto none = Question::offering_none(*find);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), question::Kind::FindNone);
  // Offering none on a FindNone question is accepted again and keeps FindNone.
  EXPECT_EQ(Question::offering_none(*none)->kind(), question::Kind::FindNone);

  auto rank = Question::rank("how red?");
  ASSERT_TRUE(rank);
  // A rank question cannot offer none.
  auto refused = Question::offering_none(*rank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only a find question offers none");

  EXPECT_EQ(Question::find(" \n").error().message(), "a question is text, not white space");
}

TEST(PublicQuestion, FromJsonTakesTheKindFromTheFile) {
  struct Case {
    const char* text;
    question::Kind kind;
  };
  // A colon-separated string threshold gives Banded, while a numeric threshold keeps Decide. The
  // other kinds follow from the verb key.
  const Case cases[] = {
      {R"({"decide":"is it red?","threshold":"0.3:0.7"})", question::Kind::Banded},
      {R"({"decide":"is it red?","threshold":0.7})", question::Kind::Decide},
      {R"({"choose":"which?","options":["a","b"]})", question::Kind::Choose},
      {R"({"tag":"which?","labels":["a"]})", question::Kind::Tag},
      {R"({"score":"how?","levels":["low","high"]})", question::Kind::Score},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = Question::from_json(c.text);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->kind(), c.kind);
  }
  // A banded question keeps the Decide verb and reports its threshold as a band.
  auto banded = Question::from_json(R"({"decide":"is it red?","threshold":"0.3:0.7"})");
  ASSERT_TRUE(banded->threshold());
  EXPECT_TRUE(banded->threshold()->is_band());
  EXPECT_EQ(banded->question().verb(), core::question::Verb::Decide);
}

TEST(PublicQuestion, FromJsonKeepsModelProfileAndBatchOnlyWhenNamed) {
  auto plain = Question::from_json(R"({"decide":"red?"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->model());
  EXPECT_FALSE(plain->profile());
  EXPECT_FALSE(plain->settings());

  // model and profile keep their text as given. batch lands in settings as an unsigned integer
  // member.
  auto named = Question::from_json(R"({"decide":"red?","model":"m-2","profile":"small","batch":4})");
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_TRUE(named->model());
  EXPECT_EQ(named->model()->text(), "m-2");
  ASSERT_TRUE(named->profile());
  EXPECT_EQ(named->profile()->text(), "small");
  ASSERT_TRUE(named->settings());
  ASSERT_NE(named->settings()->member("batch"), nullptr);
  EXPECT_EQ(*named->settings()->member("batch"), core::json::Json::unsigned_integer(4));
}

TEST(PublicQuestion, FromJsonRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An `on` list and a JSON value that is not an object are both refused as usage errors, each
  // with its own sentence.
  const Case cases[] = {
      {R"({"decide":"red?","on":["/text"]})",
       "a library question reads its evidence whole, so it takes no `on`"},
      {R"("decide")", "a question file is one JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = Question::from_json(c.text);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), Kind::Usage);
    EXPECT_EQ(q.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velquorin::public_::question
