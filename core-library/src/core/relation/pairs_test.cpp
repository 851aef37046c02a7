/*
 * Tests pair planning end to end. It covers which names become eligible and the exact question
 * wording, and checks that count_pairs agrees with plan_pairs on fixed, random and large inputs.
 * It also covers which answers turn into edges, and how evidence follows the eligible list. The
 * helpers build valid entities, recognized names and rules whose final `single` flag is false.
 * Names get fixed offsets, so only their text and kind affect planning.
 */
#include "core/relation/pairs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/render.h"

namespace velquorin::core::relation::pairs {
namespace {

using recognize::RecognizedName;

RelationEntity entity(const char* name, const char* kind) {
  return RelationEntity::make(name, kind).value();
}
// Start 0, end 1, length 1 and strength 0.9 are fixed; pairing reads only text and kind.
RecognizedName name(std::string text, std::string kind) {
  return RecognizedName{std::move(text), 0, 1, 1, std::move(kind), 0.9};
}
RelationRule rule(const char* n, const char* source, const char* target, const char* reads,
                  bool either) {
  return RelationRule{n, source, target, reads, either, false};
}
// value() requires the question to carry a text, which every planned question does.
std::string text_of(const question::Question& q) { return q.text().value().as_string(); }

// The member sentence is the kind's own, word for word.
TEST(PlanError, WordsEachKind) {
  using K = PlanError::Kind;
  struct Case {
    K kind;
    std::string_view text;
  };
  const Case cases[] = {
      {K::BlankQuestion, "a relation question came out blank"},
      {K::Labels, "a relation menu's options were refused"},
      {K::EntityIndex, "a relation-eligible position names no entity"},
      {K::Evidence, "the relation state could not be built"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(c.kind), c.text);
    EXPECT_EQ(PlanError{c.kind}.message(), c.text);
  }
}

// Index 1 repeats index 0's name and kind, and dog fits neither side. Ada/company survives because
// its kind differs from Ada/person.
TEST(Pairs, EligibleListDropsRepeatsAndUnusedKinds) {
  const std::vector<RelationEntity> es = {entity("Ada", "person"), entity("Ada", "person"),
                                          entity("Rex", "dog"), entity("Ada", "company")};
  const std::vector<RelationRule> rules = {rule("r", "person", "company", "r", false)};
  EXPECT_EQ(asked_names(std::span<const RelationEntity>(es), rules),
            (std::vector<std::size_t>{0, 3}));
}

TEST(Pairs, WordsQuestions) {
  const RelationRule employs = rule("employs", "*", "*", "employs", false);
  const RelationRule married = rule("married", "*", "*", "is married to", true);
  EXPECT_EQ(pair_words(employs, 0, 1, true), "Is it true that i1 employs i2?");
  EXPECT_EQ(pair_words(married, 0, 1, true),
            "Is it true that i1 is married to i2, or that i2 is married to i1?");
  // Positions 11 and 2 are 0-based, so they read as i12 and i3.
  EXPECT_EQ(pair_words(employs, 11, 2, false), "Does the text itself state that i12 employs i3?");
}

struct PlanCase {
  const char* name;
  std::vector<RecognizedName> names;
  std::vector<RelationRule> rules;
  std::vector<std::string> questions;
};

// Each case checks the planned texts in order and that count_pairs reports the same number. "an
// unused kind shifts the ids" drops Rex, so Ada at index 1 becomes i1. In "rules in order", rule
// b's C→P question comes before rule a's. "no rule matches" gives an empty plan and a count of 0.
TEST(Pairs, PlansAndCountsAlike) {
  const std::vector<PlanCase> cases = {
      {"directed person to person",
       {name("Ada", "P"), name("Bob", "P")},
       {rule("knows", "P", "P", "knows", false)},
       {"Does the text itself state that i1 knows i2?",
        "Does the text itself state that i2 knows i1?"}},
      {"either person to person",
       {name("Ada", "P"), name("Bob", "P")},
       {rule("knows", "P", "P", "knows", true)},
       {"Does the text itself state that i1 knows i2, or that i2 knows i1?"}},
      {"either, reverse orientation",
       {name("Bob", "P"), name("Acme", "C")},
       {rule("owns", "C", "P", "owns", true)},
       {"Does the text itself state that i1 owns i2, or that i2 owns i1?"}},
      {"a repeated name counts once",
       {name("Ada", "P"), name("Acme", "C"), name("Ada", "P")},
       {rule("works_for", "P", "C", "works for", false)},
       {"Does the text itself state that i1 works for i2?"}},
      {"an unused kind shifts the ids",
       {name("Rex", "DOG"), name("Ada", "P"), name("Acme", "C")},
       {rule("works_for", "P", "C", "works for", false)},
       {"Does the text itself state that i1 works for i2?"}},
      {"rules in order",
       {name("Ada", "P"), name("Acme", "C")},
       {rule("b", "C", "P", "b", false), rule("a", "P", "C", "a", false)},
       {"Does the text itself state that i2 b i1?", "Does the text itself state that i1 a i2?"}},
      {"no rule matches", {name("Ada", "P")}, {rule("x", "C", "C", "x", false)}, {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_pairs("the text", c.names, c.rules, false);
    ASSERT_TRUE(plan);
    std::vector<std::string> texts;
    if (*plan) {
      for (const auto& q : (*plan)->questions) texts.push_back(text_of(q));
      EXPECT_EQ((*plan)->pairs.size(), (*plan)->questions.size());
      // The key "evidence" leads the object because a text was given.
      EXPECT_EQ((*plan)->evidence.as_object().front().first, "evidence");
    }
    EXPECT_EQ(texts, c.questions);
    const PairCount count = count_pairs(c.names, c.rules);
    EXPECT_TRUE(count.exact);
    EXPECT_EQ(count.questions, c.questions.size());
  }
}

// Pair {0, 1, 2} holds the caller's indices with Rex included, while the evidence ids count only
// the eligible Ada and Acme as i1 and i2.
TEST(Pairs, PairsPointIntoTheCallersList) {
  const std::vector<RecognizedName> names = {name("Rex", "DOG"), name("Ada", "P"), name("Acme", "C")};
  const auto plan = plan_pairs("t", names, std::vector{rule("w", "P", "C", "w", false)}, false);
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->pairs, (std::vector<Pair>{{0, 1, 2}}));
  EXPECT_EQ(render::json_line((*plan)->evidence).value(),
            R"({"evidence":"t","entities":[{"id":"i1","name":"Ada","kind":"P"},{"id":"i2","name":"Acme","kind":"C"}]})");
}

// Seven names of kinds K0–K2 under "*"→"*": directed gives 7·6 = 42 and either gives 21. An X/Y
// rule fits no kind, so no name is eligible and `names` is 0.
TEST(Pairs, AnyToAnyCounts) {
  std::vector<RecognizedName> names;
  for (int i = 0; i < 7; ++i) names.push_back(name("n" + std::to_string(i), "K" + std::to_string(i % 3)));
  const auto directed = count_pairs(names, std::vector{rule("r", "*", "*", "r", false)});
  EXPECT_EQ(directed.questions, 7u * 6u);
  EXPECT_EQ(directed.names, 7u);
  const auto either = count_pairs(names, std::vector{rule("r", "*", "*", "r", true)});
  EXPECT_EQ(either.questions, 7u * 6u / 2u);
  const auto none = count_pairs(names, std::vector{rule("r", "X", "Y", "r", true)});
  EXPECT_EQ(none, (PairCount{true, 0, 0}));
}

// For random names and rules, the count equals the number planned.
TEST(Pairs, CountEqualsPlanOnRandomInputs) {
  // The fixed seed makes every round reproducible. Name texts come from five values, so repeats
  // occur. Names take kinds A–C only, while rule sides may also be "*". Each round has 0–8 names
  // and 1–3 rules.
  std::mt19937 gen(42);
  const char* kinds[] = {"A", "B", "C", "*"};
  for (int round = 0; round < 200; ++round) {
    std::vector<RecognizedName> names;
    const int n = static_cast<int>(gen() % 9);
    for (int i = 0; i < n; ++i) {
      names.push_back(name(std::string("n").append(std::to_string(gen() % 5)), kinds[gen() % 3]));
    }
    std::vector<RelationRule> rules;
    const int r = 1 + static_cast<int>(gen() % 3);
    for (int i = 0; i < r; ++i) {
      rules.push_back(rule("r", kinds[gen() % 4], kinds[gen() % 4], "r", gen() % 2 == 0));
    }
    const auto plan = plan_pairs("t", names, rules, false);
    ASSERT_TRUE(plan);
    const std::size_t planned = *plan ? (*plan)->questions.size() : 0;
    const PairCount count = count_pairs(names, rules);
    ASSERT_TRUE(count.exact);
    ASSERT_EQ(count.questions, planned) << "round " << round;
  }
}

// 255 names of one kind under 100 any-to-any directed rules: 100 × 255 × 254 = 6,477,000
// questions. They are counted without building any, and the count stays exact.
TEST(Pairs, CountsManyRulesWithoutBuildingThem) {
  std::vector<RecognizedName> names;
  for (int i = 0; i < 255; ++i) names.push_back(name(std::string("n").append(std::to_string(i)), "K"));
  std::vector<RelationRule> rules(100, rule("r", "*", "*", "r", false));
  const PairCount count = count_pairs(names, rules);
  EXPECT_TRUE(count.exact);
  EXPECT_EQ(count.questions, 100u * 255u * 254u);
}

// Under threshold 0.5, 0.49 and 0.0 fall below, so only pair {0, 0, 1} yields an edge. The edge
// takes `either` from the rule.
TEST(Pairs, EdgesFromAnswers) {
  const std::vector<RecognizedName> names = {name("Ada", "P"), name("Bob", "P"), name("Cy", "P")};
  const std::vector<RelationRule> rules = {rule("knows", "P", "P", "knows", true)};
  const std::vector<Pair> pairs = {{0, 0, 1}, {0, 0, 2}, {0, 1, 2}};
  const std::vector<reply::AnswerOutcome> answers = {
      reply::AnswerOutcome(answer::Answer::yes_no(0.5)),
      reply::AnswerOutcome(answer::Answer::yes_no(0.49)),
      reply::AnswerOutcome(answer::Answer::yes_no(0.0)),
  };
  // 0.5 is at the threshold and passes.
  const auto edges = pair_edges(names, rules, pairs, 0.5, answers);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].source.text, "Ada");
  EXPECT_EQ(edges[0].target.text, "Bob");
  EXPECT_EQ(edges[0].probability, 0.5);
  EXPECT_TRUE(edges[0].either);

  // A missing answer, a tag-shaped answer and a NaN probability each add nothing.
  const std::vector<reply::AnswerOutcome> other = {
      reply::AnswerOutcome(reply::BackendFailureCause::MissingAnswer),
      reply::AnswerOutcome(answer::Answer::tag({{"x", 1.0}})),
      reply::AnswerOutcome(answer::Answer::yes_no(std::numeric_limits<double>::quiet_NaN())),
  };
  EXPECT_TRUE(pair_edges(names, rules, pairs, 0.5, other).empty());
  // A pair naming no rule gives nothing.
  EXPECT_TRUE(pair_edges(names, rules, std::vector<Pair>{{1, 0, 1}}, 0.5,
                         std::span(answers).first(1))
                  .empty());
}

// The run answers every pair once, so pairs and answers of different
// lengths are a fault of ours: test builds stop on it; elsewhere the walk
// ends with the shorter list.
TEST(Pairs, PairsWithoutAnswersAreOurFault) {
  const std::vector<RecognizedName> names = {name("Ada", "P"), name("Bob", "P"), name("Cy", "P")};
  const std::vector<RelationRule> rules = {rule("knows", "P", "P", "knows", false)};
  const std::vector<Pair> pairs = {{0, 0, 1}, {0, 0, 2}};
  const std::vector<reply::AnswerOutcome> answers = {
      reply::AnswerOutcome(answer::Answer::yes_no(0.9))};
  const auto short_edges = [&] { return pair_edges(names, rules, pairs, 0.5, answers); };
#ifdef VELQUORIN_DCHECK
  // The threadsafe style re-runs the test binary for the death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(short_edges(), "check failed: pairs.size\\(\\) == answers.size\\(\\)");
#else
  // Without the check, the walk stops after the single answer, so pair {0, 0, 1} at 0.9 gives
  // Ada→Bob.
  const auto edges = short_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].target.text, "Bob");
#endif
}

// Eligible {1} makes Ada i1 and leaves Rex out. Index 2 is past both entities and fails with
// EntityIndex.
TEST(Pairs, KeptEvidenceFollowsTheEligibleList) {
  const std::vector<RelationEntity> es = {entity("Rex", "dog"), entity("Ada", "person")};
  const std::vector<std::size_t> eligible = {1};
  EXPECT_EQ(render::json_line(kept_evidence(std::nullopt, es, eligible).value()).value(),
            R"({"entities":[{"id":"i1","name":"Ada","kind":"person"}]})");
  const std::vector<std::size_t> bad = {2};
  EXPECT_EQ(kept_evidence(std::nullopt, es, bad).error().kind(), PlanError::Kind::EntityIndex);
}

}  // namespace
}  // namespace velquorin::core::relation::pairs
