/*
 * Tests the answer module: a Distribution is accepted only when its probabilities sum to within a
 * tolerance of one, choices and scores name the first highest entry, and each answer kind reads
 * into a value and outcome class under an optional threshold. It also tests how values and whole
 * answers render as one JSON line. The helpers build entries named "a" to "e", with an optional
 * prefix, from a list of probabilities. They also unwrap distributions and thresholds that a test
 * expects to be valid. Each table-driven test wraps its cases in SCOPED_TRACE so that a failure
 * names its case.
 */
#include "core/answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/render.h"

namespace velquorin::core::answer {
namespace {

using threshold::Threshold;

// Names come from the five-entry kNames table, so callers pass at most five probabilities; entries
// are not a Distribution, so tag tests may total anything.
std::vector<Entry> entries(std::vector<double> ps, std::string_view prefix = "") {
  static const char* const kNames[] = {"a", "b", "c", "d", "e"};
  std::vector<Entry> out;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    out.push_back(Entry{std::string(prefix) + kNames[i], ps[i]});
  }
  return out;
}

Distribution dist(std::vector<double> ps, std::string_view prefix = "") {
  // A tolerance of 1.0 admits totals off from one, such as 1.005 in the score test, and the result
  // is dereferenced unchecked, so the list must pass the check.
  return *Distribution::with_tolerance(entries(std::move(ps), prefix), 1.0);
}

// Dereferences the parse result, so the text must be a valid threshold; wrapping it in an optional
// lets tables mix it with "no threshold" cases.
std::optional<Threshold> th(std::string_view text) { return *Threshold::from_str(text); }

TEST(Distribution, TotalWithinTolerance) {
  // The tolerance is 0.01 widened by three units of 2^-52, a margin for rounding in a three-term
  // sum; the cases sit clearly on either side of it (0.009 in, 0.02 out).
  const double tol3 = 0.01 + 3 * 0x1p-52;
  struct Case {
    std::string_view name;
    std::vector<double> ps;
    double tolerance;
    bool ok;
  };
  const Case cases[] = {
      {"total 1.02 refused", {0.5, 0.5, 0.02}, tol3, false},
      {"total 1.009 accepted", {0.5, 0.5, 0.009}, tol3, true},
      {"total 0.98 refused", {0.5, 0.4, 0.08}, tol3, false},
      {"difference equal to the tolerance accepted", {0.5, 0.25}, 0.25, true},
      {"difference past the tolerance refused", {0.5, 0.2}, 0.25, false},
      {"NaN total refused", {0.5, std::numeric_limits<double>::quiet_NaN()}, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Distribution::with_tolerance(entries(c.ps), c.tolerance);
    EXPECT_EQ(d.has_value(), c.ok);
    // The NaN case skips the error comparison, since a NaN total never compares equal and an
    // expected DistributionTotalError could not match.
    if (!c.ok && !std::isnan(c.ps.back())) {
      double total = 0.0;
      for (double p : c.ps) total += p;
      // The error carries the total summed in list order, the entry count and the tolerance that
      // was applied.
      EXPECT_EQ(d.error(), (DistributionTotalError{total, c.ps.size(), c.tolerance}));
    }
  }
  // The total is summed in list order from zero.
  EXPECT_EQ(dist({0.1, 0.2, 0.7}).total(), (0.0 + 0.1 + 0.2) + 0.7);
  // Floating addition is not associative, so the expected values repeat the same order of sums
  // instead of using a rounded 1.0.
  EXPECT_EQ(dist({0.7, 0.2, 0.1}).total(), (0.0 + 0.7 + 0.2) + 0.1);
}

TEST(Answer, PickAndLevelAreTheFirstHighest) {
  // An empty distribution has no highest entry, so neither a choice nor a score can be built from
  // it.
  EXPECT_FALSE(Answer::new_choice(*Distribution::with_tolerance({}, 1.0), 0.5).has_value());
  EXPECT_FALSE(Answer::new_score(*Distribution::with_tolerance({}, 1.0), std::nullopt));
  struct Case {
    std::vector<double> ps;
    std::string_view first_highest;
  };
  // Ties go to the earlier name: {0.4, 0.4, 0.2} gives "a" and {0.2, 0.4, 0.4} gives "b".
  const Case cases[] = {
      {{0.4, 0.4, 0.2}, "a"}, {{0.2, 0.4, 0.4}, "b"}, {{0.1, 0.2, 0.7}, "c"}, {{1.0}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_highest);
    const Answer choice = *Answer::new_choice(dist(c.ps), 0.9);
    EXPECT_EQ(std::get<Choice>(choice.shape()).pick, c.first_highest);
    EXPECT_EQ(std::get<Choice>(choice.shape()).confidence, 0.9);
    const Answer score = *Answer::new_score(dist(c.ps), std::nullopt);
    EXPECT_EQ(std::get<Score>(score.shape()).level, c.first_highest);
  }
}

TEST(Answer, ReadsYesNo) {
  struct Case {
    double p;
    std::optional<Threshold> t;
    Decision d;
    OutcomeClass cls;
  };
  // Without a threshold the cut is 0.5, inclusive. A single cut gives Yes at or above it and No
  // below it. A band low:high gives Yes at or above high, No below low, and Undecided from low up
  // to just under high. So 0.0 under "0:1" is Undecided, because 0.0 is not below 0.
  const Case cases[] = {
      {0.5, std::nullopt, Decision::Yes, OutcomeClass::Positive},
      {0.4999, std::nullopt, Decision::No, OutcomeClass::Negative},
      {0.7, th("0.7"), Decision::Yes, OutcomeClass::Positive},
      {0.6999, th("0.7"), Decision::No, OutcomeClass::Negative},
      {0.7, th("0.3:0.7"), Decision::Yes, OutcomeClass::Positive},
      {0.6999, th("0.3:0.7"), Decision::Undecided, OutcomeClass::Open},
      {0.3, th("0.3:0.7"), Decision::Undecided, OutcomeClass::Open},
      {0.2999, th("0.3:0.7"), Decision::No, OutcomeClass::Negative},
      {0.0, th("0:1"), Decision::Undecided, OutcomeClass::Open},
      {1.0, th("0:1"), Decision::Yes, OutcomeClass::Positive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << " " << (c.t ? c.t->to_text() : "none"));
    EXPECT_EQ(Answer::yes_no(c.p).read(c.t), (Reading{Value::decision(c.d), c.cls}));
  }
}

TEST(Answer, ReadsChoices) {
  struct Case {
    std::string_view name;
    std::vector<double> ps;
    std::optional<Threshold> t;
    std::optional<std::string> pick;
  };
  // A tie at the top never picks, even without a threshold. A band compares the top probability
  // only with its high side, so 0.6 under "0.1:0.7" gives no pick. Any pick is Positive and no
  // pick is Open.
  const Case cases[] = {
      {"tie never picks", {0.4, 0.4, 0.2}, std::nullopt, std::nullopt},
      {"no threshold picks", {0.5, 0.3, 0.2}, std::nullopt, "a"},
      {"cut not reached", {0.5, 0.3, 0.2}, th("0.6"), std::nullopt},
      {"cut reached exactly", {0.2, 0.6, 0.2}, th("0.6"), "b"},
      {"band tests the high side", {0.2, 0.6, 0.2}, th("0.1:0.7"), std::nullopt},
      {"band high side reached", {0.1, 0.2, 0.7}, th("0.1:0.7"), "c"},
      {"tie below the top does not matter", {0.2, 0.2, 0.6}, std::nullopt, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = *Answer::new_choice(dist(c.ps), std::nullopt);
    const Reading r = a.read(c.t);
    EXPECT_EQ(r.value, Value::pick(c.pick));
    EXPECT_EQ(r.outcome_class, c.pick ? OutcomeClass::Positive : OutcomeClass::Open);
  }
}

TEST(Answer, ReadsTags) {
  const Answer a = Answer::tag(entries({0.5, 0.49, 0.6}));
  struct Case {
    std::optional<Threshold> t;
    std::vector<std::string> tags;
  };
  // The probabilities are a 0.5, b 0.49 and c 0.6. With no threshold tags at 0.5 or more (a, c);
  // "0.2:0.6" keeps only c, by the high side; "0.49" keeps all three; "0.7" keeps none.
  const Case cases[] = {
      {std::nullopt, {"a", "c"}},
      {th("0.2:0.6"), {"c"}},
      {th("0.49"), {"a", "b", "c"}},
      {th("0.7"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t ? c.t->to_text() : "none");
    // Tags read as Positive even when the list is empty.
    EXPECT_EQ(a.read(c.t), (Reading{Value::tags(c.tags), OutcomeClass::Positive}));
  }
}

// Expected values computed independently: the sum of i * p_i in level order
// over the total, times 1e12, rounded half away from zero, over 1e12.
TEST(Answer, ReadsScoresRoundedToTwelvePlaces) {
  struct Case {
    std::string_view name;
    std::vector<double> ps;
    double expected;
  };
  // For {0.2, 0.3, 0.5}: 0*0.2 + 1*0.3 + 2*0.5 = 1.3. For {0.2, 0.3, 0.505}: 1.31 / 1.005 =
  // 1.3034825870646..., which rounds to 1.303482587065. For the half case, 7.8125e-09 * 1e12 =
  // 7812.5, which rounds to 7813, giving 7.813e-09.
  const Case cases[] = {
      {"three levels", {0.2, 0.3, 0.5}, 1.3},
      {"two levels", {0.5, 0.5}, 0.5},
      {"divided by a total of 1.005", {0.2, 0.3, 0.505}, 1.303482587065},
      {"a half rounds away from zero", {0.9999999921875, 7.8125e-09}, 7.813e-09},
      {"another half", {0.9999999609375, 3.9062499999999997e-08}, 3.9063e-08},
      {"all on the top level", {0.0, 0.0, 0.0, 1.0}, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = *Answer::new_score(dist(c.ps), std::nullopt);
    // The threshold plays no part.
    for (const auto& t : {std::optional<Threshold>(), th("0.9"), th("0.1:0.2")}) {
      // A score reads as Positive whatever its value.
      EXPECT_EQ(a.read(t), (Reading{Value::score(c.expected), OutcomeClass::Positive}));
    }
  }
}

TEST(Answer, ValuesAsJson) {
  struct Case {
    Value value;
    std::string_view json;
  };
  // Undecided and a missing pick both render as null, tags keep their given order rather than
  // being sorted, a whole score keeps its ".0", and a non-finite score becomes null.
  const Case cases[] = {
      {Value::decision(Decision::Yes), "true"},
      {Value::decision(Decision::No), "false"},
      {Value::decision(Decision::Undecided), "null"},
      {Value::pick("x \"y\""), R"("x \"y\"")"},
      {Value::pick(std::nullopt), "null"},
      {Value::tags({}), "[]"},
      {Value::tags({"b", "a"}), R"(["b","a"])"},
      {Value::score(1.3), "1.3"},
      {Value::score(2.0), "2.0"},
      {Value::score(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value::score(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render::json_line(c.value), c.json);
    // Rendering through the JSON tree from to_json must give the same text as rendering the value
    // directly.
    EXPECT_EQ(render::json_line(to_json(c.value)), c.json);
  }
}

TEST(Answer, DetailsAsJson) {
  struct Case {
    std::string_view name;
    Answer answer;
    std::string_view json;
  };
  // Kind comes first, then pick or level, then probabilities in entry order. Confidence appears
  // only when it was given. 1e-7 is written in exponent form and a non-finite probability is
  // written as null.
  const Case cases[] = {
      {"yes/no", Answer::yes_no(0.25), R"({"kind":"yes_no","probability":0.25})"},
      {"choice without confidence, tied",
       *Answer::new_choice(dist({0.4, 0.4, 0.2}), std::nullopt),
       R"({"kind":"choice","pick":"a","probabilities":{"a":0.4,"b":0.4,"c":0.2}})"},
      {"choice with confidence", *Answer::new_choice(dist({0.0, 1.0}, "o"), 1.0),
       R"({"kind":"choice","pick":"ob","probabilities":{"oa":0.0,"ob":1.0},"confidence":1.0})"},
      {"tag", Answer::tag(entries({0.5, 1e-7})),
       R"({"kind":"tag","probabilities":{"a":0.5,"b":1e-7}})"},
      {"score", *Answer::new_score(dist({0.2, 0.5, 0.3}), 0.75),
       R"({"kind":"score","level":"b","probabilities":{"a":0.2,"b":0.5,"c":0.3},"confidence":0.75})"},
      {"non-finite probability", Answer::yes_no(std::numeric_limits<double>::quiet_NaN()),
       R"({"kind":"yes_no","probability":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render::json_line(c.answer), c.json);
  }
  // The details name the first tied option while reading gives no pick.
  const Answer tied = *Answer::new_choice(dist({0.4, 0.4, 0.2}), std::nullopt);
  EXPECT_EQ(tied.read(std::nullopt).value, Value::pick(std::nullopt));
}

}  // namespace
}  // namespace velquorin::core::answer
