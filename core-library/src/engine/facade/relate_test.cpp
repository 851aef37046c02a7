// Relate runs against the fake backend, which answers the relation
// questions from a table keyed by a text each question holds: exactly the
// planned questions are asked (pairs and menus), split by the relation
// bound, the edges come back in question order, a failed question is only
// counted, and a profile that cannot take a menu is refused before sending.
#include "engine/facade/relate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/facade/observe.h"
#include "engine/pipeline/ask_all.h"
#include "testing/planned_backend.h"
#include "testing/watchdog.h"

namespace velquorin::engine::facade::relate {
namespace {

using core::relation::RelationEntity;
using core::relation::RelationRule;

// Builds a rule whose reading is its name with underscores turned to spaces. For example,
// "works_for" reads "works for", which is the text the fake's table keys use, as in "i1 works for
// i3". either and single default to false.
RelationRule rule(std::string name, std::string source, std::string target, bool either = false,
                  bool single = false) {
  std::string reads = name;
  for (char& c : reads) {
    if (c == '_') c = ' ';
  }
  return RelationRule{std::move(name), std::move(source), std::move(target), std::move(reads),
                      either, single};
}

// Parses a minimal valid spec, then replaces its one relation with the given rules. value() throws
// if the fixed text ever stops parsing.
core::relate_file::RelateSpec spec(std::vector<RelationRule> rules) {
  core::relate_file::RelateSpec s = core::relate_file::RelateSpec::parse(
                                        R"({"version":1,"relate":{"relations":[{"name":"x"}]}})")
                                        .value();
  s.relations = std::move(rules);
  return s;
}

// Builds the entity list in the given order. value() throws on an entity that make refuses.
std::vector<RelationEntity> entities(
    std::initializer_list<std::pair<std::string, std::string>> list) {
  std::vector<RelationEntity> out;
  for (const auto& [name, kind] : list) out.push_back(RelationEntity::make(name, kind).value());
  return out;
}

// Records the position of each observed question, and checks that each one is reported at the
// relation stage.
struct Counted : observe::Observer {
  std::vector<std::uint64_t> positions;
  std::expected<void, error::Error> question(const observe::Question& q) override {
    EXPECT_EQ(q.stage, observe::Stage::Relation);
    positions.push_back(q.position);
    return {};
  }
};

// Fixture over the planned fake backend. fake_, engine, profile, requests and
// questions_per_request all come from it.
class Relate : public velquorin::test::PlannedBackend {
 protected:
  struct Ran {
    std::expected<RelateOutcome, error::Error> outcome;
    std::vector<std::uint64_t> positions;
  };
  // Plans with the engine's own backend and profile, then runs under a watchdog with a fresh,
  // never-stopped Cancel. A planning error is returned without running, and positions then stays
  // empty.
  static Ran relate(const Engine& e, const std::vector<RelationEntity>& list,
                    const std::vector<RelationRule>& rules, double threshold = 0.5) {
    // The outcome starts as a "not run" defect, so a run that never assigns it still fails the
    // test.
    Ran ran{std::unexpected(error::Defect{"not run"}), {}};
    auto prepared = relations(list, spec(rules), e.settings().backend, e.settings().profile);
    if (!prepared) {
      ran.outcome = std::unexpected(std::move(prepared.error()));
      return ran;
    }
    velquorin::test::with_watchdog([&] {
      Counted counted;
      observe::RowContext rows(&counted);
      ran.outcome = e.relate_observed(*prepared, list, Cancel(), threshold, rows);
      ran.positions = std::move(counted.positions);
    });
    return ran;
  }
};

// The fake's keys name these entities by position: i1 is Ada, i2 is Bob, i3 is Acme and i4 is
// Initech.
const std::vector<RelationEntity> kPeople =
    entities({{"Ada", "person"}, {"Bob", "person"}, {"Acme", "company"}, {"Initech", "company"}});

TEST_F(Relate, PairRulesAskExactlyThePlannedQuestions) {
  auto e = engine("/relate-pairs");
  // "i2 works for i4" at 0.2 falls below the 0.5 threshold, so Bob–Initech yields no edge,
  // although it is still one of the logical results.
  ASSERT_TRUE(fake_->table(R"({"yes":{"i1 works for i3":0.9,"i2 works for i4":0.2,)"
                           R"("i1 knows i2":0.8},"choices":{}})")
                  .has_value());
  // works_for: 2 people x 2 companies; knows: one unordered pair.
  Ran ran = relate(*e, kPeople,
                   {rule("works_for", "person", "company"), rule("knows", "person", "person", true)});
  ASSERT_TRUE(ran.outcome.has_value());
  // Four works_for pairs and one knows pair make five questions, and with no profile all five fit
  // in one request.
  EXPECT_EQ(questions_per_request(), (std::vector<std::size_t>{5}));
  EXPECT_EQ(ran.outcome->logical.size(), 5u);
  EXPECT_EQ(ran.outcome->failed, 0u);
  EXPECT_EQ(ran.positions, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  std::vector<std::tuple<std::string, std::string, std::string, double>> edges;
  for (const Edge& edge : ran.outcome->edges) {
    edges.emplace_back(edge.relation, edge.source.name(), edge.target.name(), edge.probability);
  }
  // Unlisted questions get the fake's 0.75.
  const decltype(edges) expected{{"works_for", "Ada", "Acme", 0.9},
                                 {"works_for", "Ada", "Initech", 0.75},
                                 {"works_for", "Bob", "Acme", 0.75},
                                 {"knows", "Ada", "Bob", 0.8}};
  // Four edges from five questions: the only one dropped is Bob–Initech at 0.2. Order follows the
  // questions: works_for for Ada, then works_for for Bob, then knows.
  EXPECT_EQ(edges, expected);
}

TEST_F(Relate, ASingleRuleAsksOneMenuPerSource) {
  auto e = engine("/relate-menu");
  // Only Ada's menu has a listed choice, i3, which is Acme. Bob's menu is answered by the fake's
  // default.
  ASSERT_TRUE(fake_->table(R"j({"choices":{"Item 1 (person \"Ada\")":"i3"}})j").has_value());
  Ran ran = relate(*e, kPeople, {rule("works_for", "person", "company", false, true)});
  ASSERT_TRUE(ran.outcome.has_value());
  // A single rule asks one menu per person source, so two people give two questions.
  EXPECT_EQ(questions_per_request(), (std::vector<std::size_t>{2}));
  // Bob's menu comes back even over its three options: no single pick.
  ASSERT_EQ(ran.outcome->edges.size(), 1u);
  EXPECT_EQ(ran.outcome->edges[0].source.name(), "Ada");
  EXPECT_EQ(ran.outcome->edges[0].target.name(), "Acme");
}

TEST_F(Relate, AFailedQuestionIsCountedAndTheRestAreStillAsked) {
  auto e = engine("/relate-failed");
  // "i2 works for i3" is Bob–Acme. With three entities there are two works_for questions and one
  // knows question.
  ASSERT_TRUE(fake_->table(R"({"fail":["i2 works for i3"]})").has_value());
  const auto list = entities({{"Ada", "person"}, {"Bob", "person"}, {"Acme", "company"}});
  Ran ran = relate(*e, list, {rule("works_for", "person", "company"), rule("knows", "person", "person", true)});
  ASSERT_TRUE(ran.outcome.has_value());
  EXPECT_EQ(ran.outcome->failed, 1u);
  EXPECT_EQ(ran.outcome->logical.size(), 3u);
  EXPECT_EQ(ran.outcome->edges.size(), 2u);
  // The failed question is observed too, so three positions; its two neighbours answer with the
  // default 0.75, which is at least 0.5, giving two edges.
  EXPECT_EQ(ran.positions.size(), 3u);
}

TEST_F(Relate, TheProfileSplitsRequestsAndRefusesMenusItCannotTake) {
  {
    // With at most two questions per request, the five questions split as 2, 2 and 1.
    auto e = engine("/relate-split", {}, profile(2, std::nullopt));
    Ran ran = relate(*e, kPeople, {rule("works_for", "person", "company"),
                                   rule("knows", "person", "person", true)});
    ASSERT_TRUE(ran.outcome.has_value());
    // The requests go out together, so they may arrive in any order.
    std::vector<std::size_t> sizes = questions_per_request();
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 2}));
  }
  // Clears the fake's recorded requests, so the second block's empty-requests check sees only its
  // own engine.
  ASSERT_TRUE(fake_->reset().has_value());
  {
    // A menu of two companies and "none" is three options.
    auto e = engine("/relate-options", {}, profile(std::nullopt, 2));
    // Each menu here has three options, over this profile's limit of two. relations refuses the
    // call, so the run never starts.
    Ran ran = relate(*e, kPeople, {rule("works_for", "person", "company", false, true)});
    ASSERT_FALSE(ran.outcome.has_value());
    EXPECT_EQ(ran.outcome.error().kind(), error::Error::Kind::ProfileLimit);
    EXPECT_TRUE(requests().empty());
  }
}

TEST_F(Relate, NothingToAskTouchesNothing) {
  auto e = engine("/relate-nothing");
  // knows needs two persons, and this list has only one, so planning finds nothing and no request
  // is made.
  Ran ran = relate(*e, entities({{"Ada", "person"}, {"Acme", "company"}}),
                   {rule("knows", "person", "person")});
  ASSERT_TRUE(ran.outcome.has_value());
  EXPECT_TRUE(ran.outcome->edges.empty());
  EXPECT_TRUE(ran.outcome->logical.empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(Relate, AStopDuringARunOfTwoOrMoreRequestsCancelsIt) {
  // One question to a request: five requests.
  auto e = engine("/relate-stop-during", {}, profile(1, std::nullopt));
  const std::vector<RelationRule> rules{rule("works_for", "person", "company"),
                                        rule("knows", "person", "person", true)};
  auto prepared = relations(kPeople, spec(rules), e->settings().backend, e->settings().profile);
  ASSERT_TRUE(prepared.has_value());
  const Cancel stop;
  // Stops the shared token from inside the first observation, in the middle of the run.
  struct Stopper : observe::Observer {
    const Cancel* stop;
    std::expected<void, error::Error> question(const observe::Question&) override {
      stop->stop();
      return {};
    }
  } stopper;
  stopper.stop = &stop;
  observe::RowContext rows(&stopper);
  std::expected<RelateOutcome, error::Error> outcome = std::unexpected(error::Defect{"not run"});
  velquorin::test::with_watchdog([&] { outcome = e->relate_observed(*prepared, kPeople, stop, 0.5, rows); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), error::Error(error::Cancelled{}));
}

TEST_F(Relate, AStopBeforeTheRunSendsNothing) {
  auto e = engine("/relate-stopped");
  // Planned with no profile at all, so nothing in planning can refuse the call.
  auto prepared = relations(kPeople, spec({rule("knows", "person", "person")}),
                            e->settings().backend, std::nullopt);
  ASSERT_TRUE(prepared.has_value());
  const Cancel stop;
  // Already stopped before the run begins; the check that follows shows that no request went out.
  stop.stop();
  observe::RowContext rows;
  std::expected<RelateOutcome, error::Error> outcome = std::unexpected(error::Defect{"not run"});
  velquorin::test::with_watchdog([&] { outcome = e->relate_observed(*prepared, kPeople, stop, 0.5, rows); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), error::Error(error::Cancelled{}));
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace velquorin::engine::facade::relate
