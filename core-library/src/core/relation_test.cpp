/*
 * Tests the relation module's building blocks: the error sentences, entity creation, state
 * evidence, push_edge, JSON writing and kind matching. Entities refuse a blank name or kind but
 * keep surrounding spaces. Evidence numbers entities i1, i2, ... in list order and puts "evidence"
 * first only when a text is given. push_edge keeps either edges in index order and drops self
 * pairs and out-of-range indices.
 */
#include "core/relation.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/render.h"

namespace velquorin::core::relation {
namespace {

RelationEntity entity(const char* name, const char* kind) {
  return RelationEntity::make(name, kind).value();
}

// The member sentence is the kind's own, word for word.
TEST(RelationError, WordsEachKind) {
  using K = RelationError::Kind;
  struct Case {
    K kind;
    std::string_view text;
  };
  const Case cases[] = {
      {K::BlankEntity, "a relation entity has a nonblank name and kind"},
      {K::Unwritable, "the relation state could not be written as JSON"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(c.kind), c.text);
    EXPECT_EQ(RelationError{c.kind}.message(), c.text);
  }
}

// " Ada " is kept unchanged. A kind of tab and spaces, an empty name, and a name of only U+3000
// all count as blank.
TEST(RelationEntity, RefusesBlankTextsAndKeepsSpaces) {
  const auto spaced = RelationEntity::make(" Ada ", "person");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->name(), " Ada ");
  const RelationError blank{RelationError::Kind::BlankEntity};
  EXPECT_EQ(RelationEntity::make("Ada", "\t  ").error(), blank);
  EXPECT_EQ(RelationEntity::make("", "person").error(), blank);
  EXPECT_EQ(RelationEntity::make("\u3000", "person").error(), blank);
}

TEST(StateEvidence, NumbersTheEntities) {
  const std::vector<RelationEntity> two = {entity("Ada", "person"), entity("Acme", "company")};
  const auto bare = state_evidence(std::nullopt, std::span<const RelationEntity>(two));
  ASSERT_TRUE(bare);
  EXPECT_EQ(render::json_line(*bare).value(),
            R"({"entities":[{"id":"i1","name":"Ada","kind":"person"},{"id":"i2","name":"Acme","kind":"company"}]})");
  const auto with_text = state_evidence("Ada works at Acme.", std::span<const RelationEntity>(two));
  ASSERT_TRUE(with_text);
  EXPECT_EQ(with_text->as_object().front().first, "evidence");
  EXPECT_EQ(render::json_line(*with_text).value(),
            R"({"evidence":"Ada works at Acme.","entities":[{"id":"i1","name":"Ada","kind":"person"},{"id":"i2","name":"Acme","kind":"company"}]})");
  // An empty entity list still writes an empty "entities" array, with or without a text.
  const std::vector<RelationEntity> none;
  EXPECT_EQ(render::json_line(state_evidence(std::nullopt, std::span<const RelationEntity>(none)).value()).value(),
            R"({"entities":[]})");
  EXPECT_EQ(render::json_line(state_evidence("t", std::span<const RelationEntity>(none)).value()).value(),
            R"({"evidence":"t","entities":[]})");
}

// One blank name among otherwise valid names fails the whole call.
TEST(StateEvidence, RefusesBlankNames) {
  const std::vector<recognize::RecognizedName> names = {{"Ada", 0, 3, 3, "PERSON", 1.0},
                                                        {" ", 4, 5, 1, "PERSON", 1.0}};
  EXPECT_EQ(state_evidence(std::nullopt, std::span<const recognize::RecognizedName>(names)).error(),
            RelationError{RelationError::Kind::BlankEntity});
}

// Either (3, 1) is stored as b→d, lower index first, while directed (3, 1) stays d→b. Directed (2,
// 2) names one entity twice and is dropped. (4, 1) and (1, 4) name index 4, past the four
// entities, and are dropped too.
TEST(PushEdge, OrdersEitherEdgesAndSkipsBadIndices) {
  const std::vector<RelationEntity> es = {entity("a", "k"), entity("b", "k"), entity("c", "k"),
                                          entity("d", "k")};
  const std::span<const RelationEntity> list(es);
  const RelationRule either{"knows", "k", "k", "knows", true, false};
  const RelationRule directed{"likes", "k", "k", "likes", false, false};
  std::vector<RelationEdge<RelationEntity>> edges;
  push_edge(edges, list, either, 3, 1, 0.75);
  push_edge(edges, list, directed, 3, 1, 0.75);
  push_edge(edges, list, directed, 2, 2, 0.75);
  push_edge(edges, list, directed, 4, 1, 0.75);
  push_edge(edges, list, either, 1, 4, 0.75);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].source.name(), "b");
  EXPECT_EQ(edges[0].target.name(), "d");
  EXPECT_TRUE(edges[0].either);
  EXPECT_EQ(edges[1].source.name(), "d");
  EXPECT_EQ(edges[1].target.name(), "b");
}

// "either" and "single" are written only when true, and an infinite probability is written as
// null.
TEST(RelationJson, WritesEdgesAndRules) {
  RelationEdge<RelationEntity> edge{"works_for", entity("Ada", "person"),
                                    entity("Acme", "company"), 0.75, false};
  EXPECT_EQ(render::json_line(edge).value(),
            R"({"relation":"works_for","source":{"name":"Ada","kind":"person"},"target":{"name":"Acme","kind":"company"},"probability":0.75})");
  edge.either = true;
  edge.probability = std::numeric_limits<double>::infinity();
  EXPECT_EQ(render::json_line(edge).value(),
            R"({"relation":"works_for","source":{"name":"Ada","kind":"person"},"target":{"name":"Acme","kind":"company"},"probability":null,"either":true})");

  const RelationEdge<recognize::RecognizedName> recognized{
      "knows", {"Ada", 0, 3, 3, "PERSON", 0.9}, {"Bob", 8, 11, 3, "PERSON", 0.8}, 0.5, true};
  EXPECT_EQ(render::json_line(recognized).value(),
            R"({"relation":"knows","source":{"text":"Ada","start":0,"end":3,"length":3,"kind":"PERSON","strength":0.9},"target":{"text":"Bob","start":8,"end":11,"length":3,"kind":"PERSON","strength":0.8},"probability":0.5,"either":true})");

  RelationRule rule{"works_for", "person", "*", "works for", false, false};
  EXPECT_EQ(render::json_line(rule).value(),
            R"({"name":"works_for","source":"person","target":"*","reads":"works for","either":false})");
  rule.single = true;
  EXPECT_EQ(render::json_line(rule).value(),
            R"({"name":"works_for","source":"person","target":"*","reads":"works for","either":false,"single":true})");
}

// "*" is a wildcard only as the whole side. Otherwise case and trailing spaces must match exactly,
// and "**" matches nothing but itself.
TEST(Relation, SidesMatchExactly) {
  EXPECT_TRUE(matches("*", "anything"));
  EXPECT_TRUE(matches("person", "person"));
  EXPECT_FALSE(matches("person", "Person"));
  EXPECT_FALSE(matches("person", "person "));
  EXPECT_FALSE(matches("**", "x"));
}

}  // namespace
}  // namespace velquorin::core::relation
