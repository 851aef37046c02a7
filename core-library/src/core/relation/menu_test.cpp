/*
 * Tests plan_relate and relate_edge. The plan tests cover menu wording and option lists, the ask
 * recorded for each question, rule order when pair and menu questions mix, empty plans, and a pair
 * count with no cap. The edge tests feed menu and pair asks a range of answers: ties, a winning
 * "none", values below the threshold, wrong option counts, wrong answer shapes, NaN and a self
 * pair.
 */
#include "core/relation/menu.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velquorin::core::relation::menu {
namespace {

// value() throws on a refused entity, so a blank test fixture fails loudly.
RelationEntity entity(const char* name, const char* kind) {
  return RelationEntity::make(name, kind).value();
}
// Builds a single-answer rule named "r" that is not either-way.
RelationRule single(const char* source, const char* target, const char* reads) {
  return RelationRule{"r", source, target, reads, false, true};
}
const question::Choose& choose_of(const question::Question& q) {
  return std::get<question::Choose>(q.form());
}
std::string text_of(const question::Question& q) { return q.text().value().as_string(); }
std::vector<std::pair<std::string, std::string>> options_of(const question::Question& q) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : choose_of(q).options) {
    out.emplace_back(l.name, l.description->value().as_string());
  }
  return out;
}

// Ada is the only person, so there is one menu. Acme and Initech take labels i2 and i3 by position
// and entity indices 1 and 2 in the ask, with "none" last.
TEST(Menu, PlansOneMenuPerSource) {
  const std::vector<RelationEntity> es = {entity("Ada", "person"), entity("Acme", "company"),
                                          entity("Initech", "company")};
  const std::vector<RelationRule> rules = {single("person", "company", "works for")};
  const auto plan = plan_relate(es, rules);
  ASSERT_TRUE(plan && *plan);
  ASSERT_EQ((*plan)->questions.size(), 1u);
  const auto& q = (*plan)->questions[0];
  EXPECT_EQ(text_of(q),
            "Which listed company fills the blank: Item 1 (person \"Ada\") works for ___? Choose "
            "none if no listed company does.");
  EXPECT_EQ(options_of(q), (std::vector<std::pair<std::string, std::string>>{
                               {"i2", "Item 2 (company \"Acme\")"},
                               {"i3", "Item 3 (company \"Initech\")"},
                               {"none", "No listed company."}}));
  EXPECT_EQ((*plan)->asks, (std::vector<RelateAsk>{Menu{{1, 2}, 0, 0}}));
  // relate passes no evidence text, so the evidence object begins with "entities".
  EXPECT_EQ((*plan)->evidence.as_object().front().first, "entities");
}

// Both persons are sources of a "*" target, so there are two menus. The second, for Bob at index
// 1, offers only Ada at index 0.
TEST(Menu, AnyTargetIsCalledEntity) {
  const std::vector<RelationEntity> es = {entity("Ada", "person"), entity("Bob", "person")};
  const auto plan = plan_relate(es, std::vector{single("person", "*", "likes")});
  ASSERT_TRUE(plan && *plan);
  ASSERT_EQ((*plan)->questions.size(), 2u);
  EXPECT_EQ(text_of((*plan)->questions[1]),
            "Which listed entity fills the blank: Item 2 (person \"Bob\") likes ___? Choose none "
            "if no listed entity does.");
  EXPECT_EQ(options_of((*plan)->questions[1]).back().second, "No listed entity.");
  EXPECT_EQ((*plan)->asks[1], RelateAsk(Menu{{0}, 0, 1}));
}

// A lone entity has no candidate besides itself, and an entity matching no rule leaves nothing to
// ask. Both give an empty plan rather than an error.
TEST(Menu, NothingToAsk) {
  const std::vector<RelationEntity> one = {entity("Ada", "person")};
  const auto plan = plan_relate(one, std::vector{single("person", "person", "knows")});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(*plan);
  const std::vector<RelationEntity> unused = {entity("Rex", "dog")};
  EXPECT_FALSE(*plan_relate(unused, std::vector{RelationRule{"r", "a", "b", "r", false, false}}));
}

// The pair question of rule 0 comes before the menu of rule 1, following rule order rather than
// question kind.
TEST(Menu, RulesInOrderMixingPairsAndMenus) {
  const std::vector<RelationEntity> es = {entity("Ada", "person"), entity("Acme", "company")};
  const std::vector<RelationRule> rules = {
      RelationRule{"employs", "company", "person", "employs", false, false},
      single("person", "company", "works for"),
  };
  const auto plan = plan_relate(es, rules);
  ASSERT_TRUE(plan && *plan);
  ASSERT_EQ((*plan)->questions.size(), 2u);
  EXPECT_EQ(text_of((*plan)->questions[0]), "Is it true that i2 employs i1?");
  EXPECT_EQ((*plan)->asks[0], RelateAsk(pairs::Pair{0, 1, 0}));
  EXPECT_EQ((*plan)->asks[1], RelateAsk(Menu{{1}, 1, 0}));
}

// 255 entities of one kind and a directed rule give every ordered pair: 255 × 254 = 64770
// questions.
TEST(Menu, PlansEveryPairWithoutACap) {
  std::vector<RelationEntity> es;
  for (int i = 0; i < 255; ++i) es.push_back(entity(std::string("n").append(std::to_string(i)).c_str(), "k"));
  const auto plan = plan_relate(es, std::vector{RelationRule{"r", "k", "k", "r", false, false}});
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->questions.size(), 255u * 254u);
}

// Option names o0, o1 and so on differ from the planned labels; relate_edge reads only the order
// of the probabilities.
answer::Answer choice(std::vector<double> ps) {
  std::vector<answer::Entry> entries;
  for (std::size_t i = 0; i < ps.size(); ++i) entries.push_back({std::string("o").append(std::to_string(i)), ps[i]});
  return answer::Answer::new_choice(answer::Distribution::with_tolerance(entries, 1.0).value(),
                                    std::nullopt)
      .value();
}

TEST(Menu, EdgesFromMenuAnswers) {
  const std::vector<RelationEntity> es = {entity("Ada", "person"), entity("Acme", "company"),
                                          entity("Initech", "company")};
  const std::vector<RelationRule> rules = {single("person", "company", "works for")};
  const RelateAsk ask = Menu{{1, 2}, 0, 0};
  struct Case {
    const char* name;
    answer::Answer answer;
    std::optional<std::string> target;
  };
  // Against options {1,2} at 0.5: 0.4 as the highest entry is below the threshold. Two entries
  // cannot cover two options plus "none". The tag answer's highest entry, at index 1, picks
  // Initech. A yes/no answer to a menu gives nothing.
  const std::vector<Case> cases = {
      {"tie", choice({0.5, 0.5, 0.0}), std::nullopt},
      {"first option", choice({0.6, 0.3, 0.1}), "Acme"},
      {"none wins", choice({0.2, 0.3, 0.5}), std::nullopt},
      {"below the threshold", choice({0.4, 0.3, 0.3}), std::nullopt},
      {"none missing", choice({0.6, 0.4}), std::nullopt},
      {"tag answer read alike", answer::Answer::tag({{"i2", 0.1}, {"i3", 0.7}, {"none", 0.2}}), "Initech"},
      {"yes/no answer", answer::Answer::yes_no(0.9), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edge = relate_edge(es, rules, ask, 0.5, c.answer);
    EXPECT_EQ(edge.has_value(), c.target.has_value());
    if (edge && c.target) {
      EXPECT_EQ(edge->target.name(), *c.target);
      EXPECT_EQ(edge->source.name(), "Ada");
      EXPECT_EQ(edge->relation, "r");
    }
  }
}

// The threshold is inclusive: yes at exactly 0.5 gives an edge and 0.49 does not. A choice answer
// to a pair ask, a NaN yes, and a pair whose source and target are the same entity all give
// nothing.
TEST(Menu, EdgesFromPairAnswers) {
  const std::vector<RelationEntity> es = {entity("Bob", "person"), entity("Ada", "person")};
  const std::vector<RelationRule> rules = {RelationRule{"knows", "person", "person", "knows", true, false}};
  const RelateAsk ask = pairs::Pair{0, 1, 0};
  const auto edge = relate_edge(es, rules, ask, 0.5, answer::Answer::yes_no(0.5));
  ASSERT_TRUE(edge);
  // Either edges run from the entity given first.
  EXPECT_EQ(edge->source.name(), "Bob");
  EXPECT_EQ(edge->target.name(), "Ada");
  EXPECT_FALSE(relate_edge(es, rules, ask, 0.5, answer::Answer::yes_no(0.49)));
  EXPECT_FALSE(relate_edge(es, rules, ask, 0.5, choice({0.9, 0.1})));
  EXPECT_FALSE(relate_edge(es, rules, ask, 0.5,
                           answer::Answer::yes_no(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(relate_edge(es, rules, RelateAsk(pairs::Pair{1, 1, 0}), 0.5, answer::Answer::yes_no(0.9)));
}

}  // namespace
}  // namespace velquorin::core::relation::menu
