#include "core/recognize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/recognize/bilou.h"
#include "core/render.h"

namespace velquorin::core::recognize {
namespace {

TEST(Round4, PrintsAndReadsBack) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {
      {0.49995, 0.5},       // stored just above the tie
      {0.03125, 0.0312},    // an exact binary tie goes to the even digit
      {0.03135, 0.0314},    // stored above the tie
      {0.9 * 0.87654, 0.7889},
      {1.0, 1.0},
      {0.0, 0.0},
      {0.00004, 0.0},
      {0.00005, 0.0001},  // stored above the tie
      {0.123456, 0.1235},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(round4(c.in), c.out);
  }
  EXPECT_TRUE(std::isnan(round4(std::numeric_limits<double>::quiet_NaN())));
}

// A text of single-piece words, OUT everywhere except the given names.
struct Fixture {
  std::string text;
  std::vector<pieces::Piece> pieces;
  std::vector<PieceOdds> rows;
  explicit Fixture(std::string t) : text(std::move(t)), pieces(pieces::pieces(text)) {
    rows.assign(pieces.size(), PieceOdds{0, 0, 0, 0, 1});
  }
  void single(std::size_t p) { rows[p] = {0, 0, 0, 1, 0}; }
  double odds(Span s) const { return bilou::SpanOdds::make(rows).span(s.first, s.last); }
};

Odds odds_of(std::vector<std::pair<std::string, double>> entries) {
  Odds out;
  for (auto& [name, p] : entries) out.push_back({name, p});
  return out;
}

TEST(Settle, WithoutKindsTheStrengthIsTheSpanProbability) {
  Fixture f("Zoë Acme");
  f.single(1);
  const auto names = settle(f.text, f.pieces, f.rows, 0.5, {{1, 1}}, {{Asked{{{1, 1}}, false}, {}}});
  ASSERT_EQ(names.size(), 1u);
  // Offsets count code points: the bytes of Acme start at 5.
  EXPECT_EQ(names[0], (RecognizedName{"Acme", 4, 8, 4, "ENTITY", round4(f.odds({1, 1}))}));
  EXPECT_EQ(names[0].strength, 1.0);
}

TEST(Settle, ReadsKindAnswers) {
  Fixture f("Ada x Bob y Cy");
  f.single(0);
  f.single(2);
  f.single(4);
  const std::vector<Span> candidates = {{0, 0}, {2, 2}, {4, 4}};
  const std::vector<std::pair<Asked, NameOdds>> answers = {
      // "none of these" wins: dropped.
      {Asked{{{0, 0}}, true}, {odds_of({{"PERSON", 0.2}, {"none of these", 0.8}}), {}}},
      // A tie goes to the earlier entry, the kind.
      {Asked{{{2, 2}}, true}, {odds_of({{"PERSON", 0.5}, {"none of these", 0.5}}), {}}},
      // No probabilities: dropped.
      {Asked{{{4, 4}}, true}, {Odds{}, {}}},
  };
  const auto names = settle(f.text, f.pieces, f.rows, 0.1, candidates, answers);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].text, "Bob");
  EXPECT_EQ(names[0].kind, "PERSON");
  EXPECT_EQ(names[0].strength, round4(0.5 * f.odds({2, 2})));
}

TEST(Settle, EdgeAnswerMovesTheTextButNotTheStrength) {
  Fixture f("in the U.S. now");
  f.rows[2] = {1, 0, 0, 0, 0};
  f.rows[3] = {0, 1, 0, 0, 0};
  f.rows[4] = {0, 0, 1, 0, 0};
  const Asked asked{{{2, 4}, {2, 5}}, true};
  const NameOdds said{odds_of({{"PLACE", 0.9}, {"none of these", 0.1}}),
                      odds_of({{"U.S", 0.3}, {"U.S.", 0.7}})};
  const auto names = settle(f.text, f.pieces, f.rows, 0.5, {{2, 4}}, {{asked, said}});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].text, "U.S.");
  EXPECT_EQ(names[0].start, 7u);
  EXPECT_EQ(names[0].end, 11u);
  EXPECT_EQ(names[0].length, 4u);
  EXPECT_EQ(names[0].strength, round4(0.9 * f.odds({2, 4})));
}

TEST(Settle, EdgePickPastTheOptionsKeepsTheDecodedSpan) {
  Fixture f("Acme");
  f.single(0);
  const auto names = settle(f.text, f.pieces, f.rows, 0.5, {{0, 0}},
                            {{Asked{{{0, 0}}, false}, {std::nullopt, odds_of({{"a", 0.1}, {"b", 0.9}})}}});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].text, "Acme");
}

TEST(Settle, ThresholdTestsTheRoundedStrength) {
  Fixture f("Acme");
  f.single(0);
  const auto settled = [&](double kind_p, double threshold) {
    return settle(f.text, f.pieces, f.rows, threshold, {{0, 0}},
                  {{Asked{{{0, 0}}, true}, {odds_of({{"ORG", kind_p}}), {}}}});
  };
  // 0.49996 times the span probability (just below 1) is below 0.5 but
  // rounds to it, so it passes a threshold of 0.5.
  ASSERT_LT(0.49996 * f.odds({0, 0}), 0.5);
  const auto rounded_up = settled(0.49996, 0.5);
  ASSERT_EQ(rounded_up.size(), 1u);
  EXPECT_EQ(rounded_up[0].strength, 0.5);
  // Equal to the threshold is kept; below it is not.
  EXPECT_EQ(settled(0.7, 0.7).size(), 1u);
  EXPECT_TRUE(settled(0.49994, 0.5).empty());
}

TEST(Settle, MergesSameOffsetsAndKind) {
  Fixture f("Acme rises");
  f.single(0);
  const Span s{0, 0};
  const auto kind = [](double p, const char* k) {
    return std::pair<Asked, NameOdds>{Asked{{{0, 0}}, true}, {odds_of({{k, p}}), {}}};
  };
  // The stronger wins in the first's place; on equal strength the first stays.
  auto names = settle(f.text, f.pieces, f.rows, 0.1, {s, s, s},
                      {kind(0.6, "ORG"), kind(0.9, "ORG"), kind(0.9, "ORG")});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].strength, round4(0.9 * f.odds(s)));
  // Other kinds stay apart, in candidate order.
  names = settle(f.text, f.pieces, f.rows, 0.1, {s, s}, {kind(0.6, "ORG"), kind(0.9, "BRAND")});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].kind, "ORG");
  EXPECT_EQ(names[1].kind, "BRAND");
}

TEST(Settle, SortsByOffsets) {
  Fixture f("a b c");
  f.single(0);
  f.single(2);
  const auto plain = [](Span s) { return std::pair<Asked, NameOdds>{Asked{{s}, false}, {}}; };
  const auto names =
      settle(f.text, f.pieces, f.rows, 0.1, {{2, 2}, {0, 0}}, {plain({2, 2}), plain({0, 0})});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].text, "a");
  EXPECT_EQ(names[1].text, "c");
}

// Step two answers every candidate, so a candidate without its answers is a
// fault of ours: test builds stop on it; elsewhere the walk ends with the
// shorter list.
TEST(Settle, CandidatesWithoutAnswersAreOurFault) {
  Fixture f("a b c");
  f.single(0);
  f.single(2);
  const auto plain = [](Span s) { return std::pair<Asked, NameOdds>{Asked{{s}, false}, {}}; };
  const auto short_settle = [&] {
    return settle(f.text, f.pieces, f.rows, 0.1, {{2, 2}, {0, 0}}, {plain({2, 2})});
  };
#ifdef VELQUORIN_DCHECK
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(short_settle(), "check failed: candidates.size\\(\\) == answers.size\\(\\)");
#else
  const auto names = short_settle();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].text, "c");
#endif
}

TEST(Settle, DropsSpansOutsideThePieces) {
  Fixture f("a");
  f.single(0);
  const auto names = settle(f.text, f.pieces, f.rows, 0.1, {{0, 0}},
                            {{Asked{{{0, 0}, {0, 3}}, false}, {std::nullopt, odds_of({{"a", 0.1}, {"b", 0.9}})}}});
  EXPECT_TRUE(names.empty());
}

TEST(RecognizedName, WritesJson) {
  RecognizedName n{"Acme \"Co\"", 4, 13, 9, "ORG", 0.7889};
  EXPECT_EQ(render::json_line(n).value(),
            R"({"text":"Acme \"Co\"","start":4,"end":13,"length":9,"kind":"ORG","strength":0.7889})");
  n.strength = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(render::json_line(n).value(),
            R"({"text":"Acme \"Co\"","start":4,"end":13,"length":9,"kind":"ORG","strength":null})");
}

}  // namespace
}  // namespace velquorin::core::recognize
