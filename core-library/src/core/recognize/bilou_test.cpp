/*
 * Checks decode on hand-made tables covering the grammar, its tie rules and the probability floor,
 * and checks emission's floor directly. SpanOdds is compared with brute_span, which sums every
 * allowed label path, on small random tables. Larger random tables check that decoded spans are
 * ordered and disjoint and that the span odds covering each piece sum to at most one, and a
 * 300000-row table checks that both passes finish with usable results.
 */
#include "core/recognize/bilou.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace velquorin::core::recognize::bilou {
namespace {

// A row of NaNs must decode as if every label had the floor probability.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DecodeCase {
  const char* name;
  std::vector<PieceOdds> rows;
  std::vector<Span> spans;
};

// With equal rows every path weighs the same, so only the tie rules choose: the trace ends on END
// over SINGLE, goes back to BEGIN over INSIDE, and at piece 0 takes SINGLE over OUT, so five rows
// give {0,0},{1,2},{3,4}.
std::vector<PieceOdds> equal_rows(std::size_t n) {
  return std::vector<PieceOdds>(n, PieceOdds{0.2, 0.2, 0.2, 0.2, 0.2});
}

TEST(Bilou, Decodes) {
  const std::vector<DecodeCase> cases = {
      {"no rows", {}, {}},
      {"all out", std::vector<PieceOdds>(4, PieceOdds{0, 0, 0, 0, 1}), {}},
      // The tie rules: END over SINGLE, BEGIN over INSIDE, OUT never on a tie.
      {"five equal rows", equal_rows(5), {{0, 0}, {1, 2}, {3, 4}}},
      {"four equal rows", equal_rows(4), {{0, 1}, {2, 3}}},
      {"one equal row", equal_rows(1), {{0, 0}}},
      {"three-piece name",
       {{0.9, 0.05, 0, 0, 0.05}, {0.1, 0.8, 0.05, 0, 0.05}, {0, 0.1, 0.8, 0, 0.1}},
       {{0, 2}}},
      {"begin cannot end the text", {{0, 0, 0, 0, 1}, {1, 0, 0, 0, 0}}, {{1, 1}}},
      {"inside cannot start the text", {{0, 1, 0, 0, 0}, {0, 0, 0, 0, 1}}, {{0, 0}}},
      {"zero and NaN are floored, not impossible",
       {{kNaN, kNaN, kNaN, kNaN, kNaN}, {0, 0, 1, 0, 0}},
       {{0, 1}}},
      {"single names side by side", {{0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}},
       {{0, 0}, {1, 1}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.rows), c.spans);
  }
}

TEST(Bilou, FloorsEmissions) {
  // ln(1e-6); zero, NaN and a negative probability all land on the floor.
  EXPECT_DOUBLE_EQ(emission(0.0), -13.815510557964274);
  EXPECT_DOUBLE_EQ(emission(kNaN), -13.815510557964274);
  EXPECT_DOUBLE_EQ(emission(-1.0), -13.815510557964274);
  EXPECT_DOUBLE_EQ(emission(1.0), 0.0);
  EXPECT_DOUBLE_EQ(emission(0.5), std::log(0.5));
}

TEST(SpanOdds, SinglePieceSplitsBetweenSingleAndOut) {
  const std::vector<PieceOdds> rows = {{0, 0, 0, 1, 0}};
  const SpanOdds odds = SpanOdds::make(rows);
  // Only SINGLE (weight 1) and OUT (floored to 1e-6) may label a lone piece, so the name's share
  // is 1/(1 + 1e-6).
  EXPECT_NEAR(odds.span(0, 0), 1.0 / (1.0 + 1e-6), 1e-15);
  EXPECT_EQ(odds.span(0, 1), 0.0);
  EXPECT_EQ(odds.span(1, 1), 0.0);
  EXPECT_EQ(odds.span(1, 0), 0.0);
}

TEST(SpanOdds, NoRowsGiveZero) {
  const std::vector<PieceOdds> rows;
  const SpanOdds odds = SpanOdds::make(rows);
  EXPECT_EQ(odds.span(0, 0), 0.0);
  EXPECT_EQ(odds.log_partition(), -std::numeric_limits<double>::infinity());
}

// The probability of a span by enumerating every allowed label path.
double brute_span(const std::vector<PieceOdds>& rows, std::size_t first, std::size_t last) {
  const std::size_t n = rows.size();
  // Labels are coded 0 to 4 in Label order: BEGIN, INSIDE, END, SINGLE, OUT.
  std::vector<int> labels(n, 0);
  double total = 0.0, hit = 0.0;
  const auto allowed = [&]() {
    if (labels[0] == 1 || labels[0] == 2) return false;
    if (labels[n - 1] == 0 || labels[n - 1] == 1) return false;
    for (std::size_t t = 1; t < n; ++t) {
      const bool open = labels[t - 1] == 0 || labels[t - 1] == 1;
      const bool continues = labels[t] == 1 || labels[t] == 2;
      // A piece continues a name (INSIDE or END) exactly when the previous one left a name open
      // (BEGIN or INSIDE).
      if (open != continues) return false;
    }
    return true;
  };
  for (;;) {
    if (allowed()) {
      double w = 1.0;
      // The same floored emissions as SpanOdds, so both sides weigh paths alike.
      for (std::size_t t = 0; t < n; ++t) w *= std::exp(emission(rows[t][labels[t]]));
      total += w;
      bool exact = true;
      if (first == last) {
        exact = labels[first] == 3;
      } else {
        exact = labels[first] == 0 && labels[last] == 2;
        for (std::size_t t = first + 1; t < last; ++t) exact = exact && labels[t] == 1;
      }
      if (exact) hit += w;
    }
    std::size_t t = 0;
    while (t < n && ++labels[t] == 5) labels[t++] = 0;
    if (t == n) break;
  }
  // total is never zero: the all-OUT path is always allowed and every piece weighs at least 1e-6.
  return hit / total;
}

std::vector<PieceOdds> random_rows(std::mt19937& gen, std::size_t n) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // About 15 percent of the probabilities are exactly zero, so the floor is exercised.
  std::bernoulli_distribution zero(0.15);
  std::vector<PieceOdds> rows(n);
  for (PieceOdds& row : rows) {
    for (double& p : row) p = zero(gen) ? 0.0 : u(gen);
  }
  return rows;
}

TEST(SpanOdds, AgreesWithEveryPathSummedOut) {
  std::mt19937 gen(7);
  for (int round = 0; round < 40; ++round) {
    // One to five rows, so at most 3125 paths per table, which keeps the brute force quick.
    const auto rows = random_rows(gen, 1 + round % 5);
    const SpanOdds odds = SpanOdds::make(rows);
    for (std::size_t a = 0; a < rows.size(); ++a) {
      for (std::size_t b = a; b < rows.size(); ++b) {
        EXPECT_NEAR(odds.span(a, b), brute_span(rows, a, b), 1e-9) << round << " " << a << " " << b;
      }
    }
  }
}

// BILOU grammar over decoded spans: in order, apart, within the rows.
TEST(Bilou, RandomTablesDecodeToOrderedDisjointSpansAndBoundedOdds) {
  std::mt19937 gen(20261216);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + gen() % 60;
    const auto rows = random_rows(gen, n);
    const std::vector<Span> spans = decode(rows);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      ASSERT_LE(spans[i].first, spans[i].last);
      ASSERT_LT(spans[i].last, n);
      if (i > 0) {
        ASSERT_LT(spans[i - 1].last, spans[i].first) << "round " << round;
      }
    }
    // A piece belongs to at most one name, so the odds of all spans holding
    // it sum to at most one.
    const SpanOdds odds = SpanOdds::make(rows);
    for (std::size_t t = 0; t < n; ++t) {
      double sum = 0.0;
      for (std::size_t a = 0; a <= t; ++a) {
        for (std::size_t b = t; b < n; ++b) {
          const double p = odds.span(a, b);
          ASSERT_GE(p, 0.0);
          sum += p;
        }
      }
      ASSERT_LE(sum, 1.0 + 1e-9) << "round " << round << " piece " << t;
    }
  }
}

TEST(Bilou, DecodesLongTextsInLinearTime) {
  const auto rows = equal_rows(300000);
  const auto spans = decode(rows);
  // Equal rows decode as BEGIN, END pairs, so 300000 pieces give 150000 spans.
  EXPECT_EQ(spans.size(), 150000u);
  const SpanOdds odds = SpanOdds::make(rows);
  // Deep in the text a span still gets a positive probability, since the tables stay in log space
  // rather than multiplying 300000 factors of 0.2.
  EXPECT_GT(odds.span(1000, 1001), 0.0);
}

}  // namespace
}  // namespace velquorin::core::recognize::bilou
