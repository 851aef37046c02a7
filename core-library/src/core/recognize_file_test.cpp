/*
 * Tests RecognizeSpec::parse, RecognizeSpec::from_parts and rule_side. A table of small documents
 * pins the error kind of each fault, and where two faults meet, which one is reported. The other
 * tests trace the values read from a full document, the defaults of a minimal one, the same checks
 * applied to parts given in code, and how a rule side is mapped to "*".
 */
#include "core/recognize_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquorin::core::recognize_file {
namespace {

using E = RecognizeConfigError::Kind;

// Compares by sentence rather than by kind, so a failing case prints the refusal's own message
// next to the expected one.
std::string outcome(std::string_view text) {
  const auto spec = RecognizeSpec::parse(text);
  return spec ? std::string("ok") : spec.error().message();
}

// An empty `error` means the case is expected to parse.
struct Case {
  std::string_view name, text;
  std::optional<E> error;
};

// Builds kinds K0 to K20, each with a null description: 21 kinds, one past the limit of 20. The `i
// ? "," : ""` puts commas only between entries.
std::string twenty_one_kinds() {
  std::string s = R"({"version":1,"recognize":{"kinds":{)";
  for (int i = 0; i < 21; ++i) s.append(i ? "," : "").append("\"K").append(std::to_string(i)).append("\":null");
  return s + "}}}";
}

// The cases follow the order in which parse checks. The last two put two faults in one document to
// show which one is reported first.
TEST(RecognizeFile, RefusesInOrder) {
  const std::string many = twenty_one_kinds();
  const Case cases[] = {
      {"empty object", "{}", E::Shape},
      {"not JSON", "{", E::Shape},
      {"array", "[]", E::Shape},
      {"minimal", R"({"version":1,"recognize":{}})", std::nullopt},
      {"repeated member deep inside", R"({"version":1,"recognize":{"kinds":{"A":null,"A":null}}})", E::Shape},
      {"stray member", R"({"version":1,"recognize":{},"x":1})", E::Shape},
      {"no version", R"({"recognize":{}})", E::Shape},
      {"version 1.0", R"({"version":1.0,"recognize":{}})", E::Shape},
      {"version text", R"({"version":"1","recognize":{}})", E::Shape},
      {"version 2", R"({"version":2,"recognize":{}})", E::Shape},
      {"no recognize", R"({"version":1})", E::Shape},
      {"recognize not an object", R"({"version":1,"recognize":[]})", E::Shape},
      {"stray member in recognize", R"({"version":1,"recognize":{"kind":{}}})", E::Shape},
      {"kinds a list", R"({"version":1,"recognize":{"kinds":["A"]}})", E::Kinds},
      {"kind value true", R"({"version":1,"recognize":{"kinds":{"A":true}}})", E::Kinds},
      {"kind value number", R"({"version":1,"recognize":{"kinds":{"A":1}}})", E::Kinds},
      {"kind value null, text, list, object",
       R"({"version":1,"recognize":{"kinds":{"A":null,"B":"b","C":[1],"D":{}}}})", std::nullopt},
      {"21 kinds", many, E::Kinds},
      {"blank kind", R"({"version":1,"recognize":{"kinds":{" ":null}}})", E::Kinds},
      {"control character in a kind", R"({"version":1,"recognize":{"kinds":{"A\u0085":null}}})", E::Kinds},
      {"two cases are two kinds", R"({"version":1,"recognize":{"kinds":{"PERSON":null,"person":null}}})", std::nullopt},
      {"reserved Any", R"({"version":1,"recognize":{"kinds":{"Any":null}}})", E::ReservedKind},
      {"reserved None Of These", R"({"version":1,"recognize":{"kinds":{"None Of These":null}}})", E::ReservedKind},
      {"reserved entity", R"({"version":1,"recognize":{"kinds":{"eNTITY":null}}})", E::ReservedKind},
      {"spaced any is not reserved", R"({"version":1,"recognize":{"kinds":{" ANY":null}}})", std::nullopt},
      {"relations not a list", R"({"version":1,"recognize":{"relations":{}}})", E::BadRule},
      {"relation not an object", R"({"version":1,"recognize":{"relations":["r"]}})", E::BadRule},
      {"stray member in a relation", R"({"version":1,"recognize":{"relations":[{"name":"r","x":1}]}})", E::BadRule},
      {"relation without a name", R"({"version":1,"recognize":{"relations":[{}]}})", E::BadRule},
      {"relation name a number", R"({"version":1,"recognize":{"relations":[{"name":1}]}})", E::Shape},
      {"relation name of spaces", R"({"version":1,"recognize":{"relations":[{"name":"  "}]}})", E::BadRule},
      {"relation name with a tab", R"({"version":1,"recognize":{"relations":[{"name":"a\tb"}]}})", E::BadRule},
      {"source a number", R"({"version":1,"recognize":{"relations":[{"name":"r","source":1}]}})", E::Shape},
      {"reads a number", R"({"version":1,"recognize":{"relations":[{"name":"r","reads":1}]}})", E::Shape},
      {"either a text", R"({"version":1,"recognize":{"relations":[{"name":"r","either":"yes"}]}})", E::BadRule},
      {"single true", R"({"version":1,"recognize":{"relations":[{"name":"r","single":true}]}})", E::BadRule},
      {"single false", R"({"version":1,"recognize":{"relations":[{"name":"r","single":false}]}})", std::nullopt},
      {"reads blank", R"({"version":1,"recognize":{"relations":[{"name":"r","reads":" "}]}})", E::BadRule},
      {"reads with a tab is accepted", R"({"version":1,"recognize":{"relations":[{"name":"r","reads":"a\tb"}]}})", std::nullopt},
      {"two rules of one name", R"({"version":1,"recognize":{"relations":[{"name":"r"},{"name":"r"}]}})", E::BadRule},
      {"no kinds, no sides", R"({"version":1,"recognize":{"relations":[{"name":"r"}]}})", std::nullopt},
      {"no kinds, a concrete source", R"({"version":1,"recognize":{"relations":[{"name":"r","source":"PERSON"}]}})", E::RuleSide},
      {"target not a kind", R"({"version":1,"recognize":{"kinds":{"P":null},"relations":[{"name":"r","source":"P","target":"Q"}]}})", E::RuleSide},
      {"single before a side", R"({"version":1,"recognize":{"relations":[{"name":"r","source":"Q","single":true}]}})", E::BadRule},
      {"threshold text", R"({"version":1,"recognize":{},"threshold":"0.7"})", std::nullopt},
      {"threshold 1", R"({"version":1,"recognize":{},"threshold":1})", std::nullopt},
      {"threshold band", R"({"version":1,"recognize":{},"threshold":"0.3:0.7"})", E::BadThreshold},
      {"threshold 0", R"({"version":1,"recognize":{},"threshold":0})", E::BadThreshold},
      {"threshold -1", R"({"version":1,"recognize":{},"threshold":-1})", E::BadThreshold},
      {"threshold 1.5", R"({"version":1,"recognize":{},"threshold":1.5})", E::BadThreshold},
      {"threshold null", R"({"version":1,"recognize":{},"threshold":null})", E::BadThreshold},
      {"relation threshold bad", R"({"version":1,"recognize":{},"relation_threshold":"x"})", E::BadThreshold},
      {"model blank", R"({"version":1,"recognize":{},"model":"  "})", E::Shape},
      {"model a number", R"({"version":1,"recognize":{},"model":1})", E::Shape},
      {"profile upper case", R"({"version":1,"recognize":{},"profile":"Fast"})", E::Shape},
      {"on a number", R"({"version":1,"recognize":{},"on":[1]})", E::Shape},
      {"on not a pointer", R"({"version":1,"recognize":{},"on":"text"})", E::Shape},
      {"on an object", R"({"version":1,"recognize":{},"on":{}})", E::Shape},
      {"bad kind before bad threshold", R"({"version":1,"recognize":{"kinds":{"A":true}},"threshold":5})", E::Kinds},
      {"bad threshold before bad model", R"({"version":1,"recognize":{},"threshold":5,"model":1})", E::BadThreshold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected kind is turned into its fixed sentence so it can be compared with the sentence
    // produced by outcome.
    EXPECT_EQ(outcome(c.text), c.error ? std::string(message(*c.error)) : std::string("ok"));
  }
}

// One document sets every optional member, with both cuts given, one as text and one as a number.
TEST(RecognizeFile, ReadsAWholeSpec) {
  const auto spec = RecognizeSpec::parse(
      R"({"version":1,"recognize":{"kinds":{"PERSON":"a human","ORG":null},
          "relations":[{"name":"works_for","source":"PERSON","target":"ORG"},
                       {"name":"knows","source":"aNy","reads":"is friends with","either":true}]},
          "threshold":"0.7","relation_threshold":0.25,"model":" m1 ","profile":"fast-1",
          "on":["/text",""]})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->threshold.cut_value(), 0.7);
  EXPECT_EQ(spec->relation_threshold.cut_value(), 0.25);
  ASSERT_EQ(spec->kinds.size(), 2u);
  EXPECT_EQ(spec->kinds[0].name, "PERSON");
  // The description holds the JSON value as written, here a JSON string.
  EXPECT_EQ(spec->kinds[0].description->value(), json::Json("a human"));
  // A null description is still present as a description whose value is null; it is not absent.
  ASSERT_TRUE(spec->kinds[1].description);
  EXPECT_TRUE(spec->kinds[1].description->value().is_null());
  // `reads` is not given, so it defaults to the name with "_" turned into a space: "works_for"
  // reads "works for". `target` defaults to "*".
  EXPECT_EQ(spec->relations[0],
            (relation::RelationRule{"works_for", "PERSON", "ORG", "works for", false, false}));
  // The source "aNy" maps to "*", the unset target defaults to "*", and `either` is carried
  // through.
  EXPECT_EQ(spec->relations[1],
            (relation::RelationRule{"knows", "*", "*", "is friends with", true, false}));
  // The model name " m1 " is stored trimmed.
  EXPECT_EQ(spec->model->text(), "m1");
  EXPECT_EQ(spec->profile->text(), "fast-1");
  ASSERT_EQ(spec->on.size(), 2u);
  EXPECT_EQ(spec->on[0].text(), "/text");
  EXPECT_EQ(spec->on[1].text(), "");
}

TEST(RecognizeFile, DefaultsOfAMinimalSpec) {
  const auto spec = RecognizeSpec::parse(R"({"version":1,"recognize":{}})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->threshold.cut_value(), 0.5);
  EXPECT_EQ(spec->relation_threshold.cut_value(), 0.5);
  EXPECT_TRUE(spec->kinds.empty());
  EXPECT_TRUE(spec->relations.empty());
  EXPECT_FALSE(spec->model);
  EXPECT_FALSE(spec->profile);
  EXPECT_TRUE(spec->on.empty());
  // An empty `on` array gives the same empty list as leaving `on` out.
  const auto empty_on = RecognizeSpec::parse(R"({"version":1,"recognize":{},"on":[]})");
  ASSERT_TRUE(empty_on);
  EXPECT_TRUE(empty_on->on.empty());
}

// from_parts runs the same kind, rule and cut checks as parse, on values made in code.
TEST(RecognizeFile, BuildsFromParts) {
  using relation::RelationRule;
  const std::vector<question::Label> kinds = {{"PERSON", std::nullopt}, {"ORG", std::nullopt}};
  const auto spec = RecognizeSpec::from_parts(
      kinds, {RelationRule{"works_for", "PERSON", "ORG", "works for", false, false}}, std::nullopt,
      "0.25");
  ASSERT_TRUE(spec);
  // No threshold text was given, so the cut falls back to 0.5.
  EXPECT_EQ(spec->threshold.cut_value(), 0.5);
  EXPECT_EQ(spec->relation_threshold.cut_value(), 0.25);
  EXPECT_TRUE(spec->on.empty());
  // A band "0.2:0.4" is not a single cut, so it is refused.
  EXPECT_EQ(RecognizeSpec::from_parts(kinds, {}, "0.2:0.4", std::nullopt).error().kind(),
            E::BadThreshold);
  // The same kind name given twice is refused as Kinds.
  EXPECT_EQ(RecognizeSpec::from_parts({{"PERSON", std::nullopt}, {"PERSON", std::nullopt}}, {},
                                      std::nullopt, std::nullopt)
                .error()
                .kind(),
            E::Kinds);
  // CITY is not among the given kinds and is not "*", so the side is refused.
  EXPECT_EQ(RecognizeSpec::from_parts(kinds, {RelationRule{"r", "CITY", "*", "r", false, false}},
                                      std::nullopt, std::nullopt)
                .error()
                .kind(),
            E::RuleSide);
}

// Only the exact word "any", in any ASCII case, becomes "*". A leading space or a longer word is
// kept as written.
TEST(RecognizeFile, RuleSides) {
  EXPECT_EQ(rule_side("ANY"), "*");
  EXPECT_EQ(rule_side("aNy"), "*");
  EXPECT_EQ(rule_side("*"), "*");
  EXPECT_EQ(rule_side(" any"), " any");
  EXPECT_EQ(rule_side("anyone"), "anyone");
}

}  // namespace
}  // namespace velquorin::core::recognize_file
