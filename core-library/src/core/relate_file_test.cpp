/*
 * Tests RelateSpec::parse and RelateSpec::admit. A table of faulty relate files fixes which error
 * kind wins when a file has more than one fault. Whole and null-filled files are then read back
 * member by member to check defaults and the presence flags. Entity lists are run through admit to
 * check the 255-entity cap, blank and repeated entities, and the kinds a directed rule needs.
 * Every table row is compared as text: either "ok" or the fixed message of the expected kind.
 */
#include "core/relate_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquorin::core::relate_file {
namespace {

using E = RelateConfigError::Kind;

// Reduces a parse result to "ok" or the error's message, so a row can be checked against
// message(kind) of its expected kind.
std::string outcome(std::string_view text) {
  const auto spec = RelateSpec::parse(text);
  return spec ? std::string("ok") : spec.error().message();
}

// One table row. The name labels the row in failure output, and an empty error means the text must
// parse.
struct Case {
  std::string_view name, text;
  std::optional<E> error;
};

// One complete rule with a named source and target but no "reads", spliced into the whole-spec
// test below.
constexpr std::string_view kRule = R"({"name":"works_for","source":"person","target":"company"})";

TEST(RelateFile, RefusesInOrder) {
  // The rows encode precedence as well as refusal. "bad fields before bad rules" has both an empty
  // relations list and a non-pointer fields name, and expects BadFields. "reads blank before
  // single-either" expects BadRule over SingleEither. A decide or recognize member gives
  // OtherCommand, not Shape. Only the integer 1 is a valid version: 2, 256, -1, 1.0 and "1" are
  // all Shape. A repeated member is also Shape.
  const Case cases[] = {
      {"not JSON", "{", E::Shape},
      {"array", "[1]", E::Shape},
      {"question file", R"({"decide":"Is it spam?"})", E::OtherCommand},
      {"recognize file", R"({"version":1,"recognize":{}})", E::OtherCommand},
      {"only version", R"({"version":1})", E::Shape},
      {"minimal", R"({"version":1,"relate":{"relations":[{"name":"r"}]}})", std::nullopt},
      {"repeated member", R"({"version":1,"version":1,"relate":{"relations":[{"name":"r"}]}})", E::Shape},
      {"version 2", R"({"version":2,"relate":{"relations":[{"name":"r"}]}})", E::Shape},
      {"version 256", R"({"version":256,"relate":{"relations":[{"name":"r"}]}})", E::Shape},
      {"version -1", R"({"version":-1,"relate":{"relations":[{"name":"r"}]}})", E::Shape},
      {"version 1.0", R"({"version":1.0,"relate":{"relations":[{"name":"r"}]}})", E::Shape},
      {"version text", R"({"version":"1","relate":{"relations":[{"name":"r"}]}})", E::Shape},
      {"stray top-level member", R"({"version":1,"relate":{"relations":[{"name":"r"}]},"on":"/x"})", E::Shape},
      {"stray member in relate", R"({"version":1,"relate":{"relations":[{"name":"r"}],"x":1}})", E::Shape},
      {"relate a list", R"({"version":1,"relate":[]})", E::Shape},
      {"no relations", R"({"version":1,"relate":{}})", E::Shape},
      {"fields a list", R"({"version":1,"relate":{"relations":[{"name":"r"}],"fields":[]}})", E::Shape},
      {"stray member in fields", R"({"version":1,"relate":{"relations":[{"name":"r"}],"fields":{"name":"/n","kind":"/k","x":"/x"}}})", E::Shape},
      {"fields without kind", R"({"version":1,"relate":{"relations":[{"name":"r"}],"fields":{"name":"/n"}}})", E::Shape},
      {"model a number", R"({"version":1,"relate":{"relations":[{"name":"r"}]},"model":1})", E::Shape},
      {"fields name not a pointer", R"({"version":1,"relate":{"relations":[{"name":"r"}],"fields":{"name":"who","kind":"/k"}}})", E::BadFields},
      {"relations empty", R"({"version":1,"relate":{"relations":[]}})", E::RuleSet},
      {"relations an object", R"({"version":1,"relate":{"relations":{}}})", E::BadRule},
      {"stray member in a relation", R"({"version":1,"relate":{"relations":[{"name":"r","x":1}]}})", E::BadRule},
      {"rule name a number", R"({"version":1,"relate":{"relations":[{"name":1}]}})", E::Shape},
      {"rule source of spaces", R"({"version":1,"relate":{"relations":[{"name":"r","source":"  "}]}})", E::BadRule},
      {"either a text", R"({"version":1,"relate":{"relations":[{"name":"r","either":"no"}]}})", E::BadRule},
      {"two rules of one name", R"({"version":1,"relate":{"relations":[{"name":"r"},{"name":"r"}]}})", E::RuleSet},
      {"single and either", R"({"version":1,"relate":{"relations":[{"name":"r","single":true,"either":true}]}})", E::SingleEither},
      {"reads with a tab", R"({"version":1,"relate":{"relations":[{"name":"r","reads":"a\tb"}]}})", E::BadRule},
      {"reads blank before single-either", R"({"version":1,"relate":{"relations":[{"name":"r","reads":" ","single":true,"either":true}]}})", E::BadRule},
      {"threshold null", R"({"version":1,"relate":{"relations":[{"name":"r"}]},"threshold":null})", E::BadThreshold},
      {"threshold band", R"({"version":1,"relate":{"relations":[{"name":"r"}]},"threshold":"0.2:0.8"})", E::BadThreshold},
      {"model blank", R"({"version":1,"relate":{"relations":[{"name":"r"}]},"model":"   "})", E::Shape},
      {"profile bad", R"({"version":1,"relate":{"relations":[{"name":"r"}]},"profile":"A B"})", E::Shape},
      {"bad fields before bad rules", R"({"version":1,"relate":{"relations":[],"fields":{"name":"x","kind":"/k"}}})", E::BadFields},
  };
  // SCOPED_TRACE attaches the row name to any failed expectation inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages, not kinds, are compared, so an unexpected kind shows up as a differing sentence.
    EXPECT_EQ(outcome(c.text), c.error ? std::string(message(*c.error)) : std::string("ok"));
  }
}

TEST(RelateFile, ReadsAWholeSpec) {
  // Builds a file that sets every optional member: fields pointers, threshold 0.7, model "m" and
  // profile "p".
  const std::string text = R"({"version":1,"relate":{"relations":[)" + std::string(kRule) +
                           R"(],"fields":{"name":"/who","kind":"/what"}},"threshold":0.7,"model":"m","profile":"p"})";
  const auto spec = RelateSpec::parse(text);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->fields.name.text(), "/who");
  EXPECT_EQ(spec->fields.kind.text(), "/what");
  EXPECT_EQ(spec->threshold.cut_value(), 0.7);
  // The expected rule has reads "works for" although the file gives no "reads", and both either
  // and single are false.
  EXPECT_EQ(spec->relations.at(0),
            (relation::RelationRule{"works_for", "person", "company", "works for", false, false}));
  EXPECT_EQ(spec->model->text(), "m");
  EXPECT_EQ(spec->profile->text(), "p");
  EXPECT_TRUE(spec->fields_given);
  EXPECT_TRUE(spec->threshold_given);
  EXPECT_TRUE(spec->model_given);
}

// Null members are told apart from absent ones. A null fields is counted as given but keeps the
// defaults "/name" and "/kind". A null model leaves no model yet sets model_given. An absent
// threshold keeps 0.5 with threshold_given false.
TEST(RelateFile, DefaultsAndPresenceFlags) {
  const auto spec = RelateSpec::parse(
      R"({"version":1,"relate":{"relations":[{"name":"r"}],"fields":null},"model":null,"profile":null})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->fields.name.text(), "/name");
  EXPECT_EQ(spec->fields.kind.text(), "/kind");
  EXPECT_TRUE(spec->fields_given);
  EXPECT_EQ(spec->threshold.cut_value(), 0.5);
  EXPECT_FALSE(spec->threshold_given);
  EXPECT_FALSE(spec->model);
  EXPECT_TRUE(spec->model_given);
  EXPECT_FALSE(spec->profile);
  // With fields and model both absent, both flags stay false, unlike the null case above.
  const auto bare = RelateSpec::parse(R"({"version":1,"relate":{"relations":[{"name":"r"}]}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->fields_given);
  EXPECT_FALSE(bare->model_given);
}

using Entities = std::vector<std::pair<std::string, std::string>>;

// Reduces admit to "ok N", where N is the admitted count, or to the error message.
std::string admitted(const RelateSpec& spec, const Entities& entities) {
  const auto out = spec.admit(entities);
  return out ? "ok " + std::to_string(out->size()) : out.error().message();
}

TEST(RelateFile, AdmitsEntitySets) {
  const RelateSpec directed = RelateSpec::parse(
      R"({"version":1,"relate":{"relations":[{"name":"works_for","source":"person","target":"ORG"}]}})").value();
  const RelateSpec any = RelateSpec::parse(R"({"version":1,"relate":{"relations":[{"name":"r"}]}})").value();
  // many holds 256 distinct person entities, n0 to n255. most takes the first 255, exactly at the
  // cap.
  Entities many;
  for (int i = 0; i < 256; ++i) many.emplace_back(std::string("n").append(std::to_string(i)), "person");
  Entities most(many.begin(), many.begin() + 255);
  struct Case {
    const char* name;
    const RelateSpec& spec;
    Entities entities;
    std::string outcome;
  };
  // Identity is the name-and-kind pair, so the same name under another kind is accepted. An empty
  // list passes even a directed rule whose kinds it lacks. A blank kind is reported before an
  // absent relation kind.
  const std::vector<Case> cases = {
      {"256 entities", any, many, "relate takes at most 255 entities"},
      {"255 entities", any, most, "ok 255"},
      {"blank kind", any, {{"Ada", " \t"}}, "an entity name and kind are nonempty strings"},
      {"blank name", any, {{"", "person"}}, "an entity name and kind are nonempty strings"},
      {"repeated identity", any, {{"Ada", "person"}, {"Ada", "person"}},
       "the complete entity set contains no duplicate name-and-kind identity"},
      {"same name, another kind", any, {{"Ada", "person"}, {"Ada", "ORG"}}, "ok 2"},
      {"absent kind", directed, {{"Ada", "person"}, {"Bob", "person"}},
       "a concrete relation kind is absent from the complete entity set"},
      {"both kinds present", directed, {{"Ada", "person"}, {"Acme", "ORG"}}, "ok 2"},
      {"empty list whatever the kinds", directed, {}, "ok 0"},
      {"blank before absent kind", directed, {{"Ada", ""}}, "an entity name and kind are nonempty strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admitted(c.spec, c.entities), c.outcome);
  }
  // Admission keeps names as given: the surrounding spaces of " Ada " survive.
  const auto kept = any.admit({{" Ada ", "person"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at(0).name(), " Ada ");
}

}  // namespace
}  // namespace velquorin::core::relate_file
