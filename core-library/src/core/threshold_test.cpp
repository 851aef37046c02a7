/*
 * Tests the threshold reader and writer from outside: refused texts are matched to their fixed
 * sentences, accepted texts to their form and exact doubles, the number constructors to the same
 * sentences, and the text and JSON outputs to the expected strings and to reading back as an equal
 * threshold. Every check goes through the public functions, and results are compared as strings or
 * doubles so each case is one table row.
 */
#include "core/threshold.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "core/render.h"

namespace velquorin::core::threshold {
namespace {

// Folds a result into one comparable string, "ok" or the refusal's sentence, so one EXPECT_EQ
// covers both a success and each kind of refusal.
std::string_view outcome(const std::expected<Threshold, ThresholdError>& t) {
  return t ? std::string_view("ok") : message(t.error().kind());
}

// The sentences are written out here instead of taken from message(), so any change to a
// sentence's wording fails these tests.
constexpr std::string_view kSyntax = "a threshold is a decimal fraction, or two of them as LOW:HIGH";
constexpr std::string_view kFinite = "a threshold is a finite number";
constexpr std::string_view kCut = "a single cut is above zero and at most one";
constexpr std::string_view kRange = "a band runs from zero to one";
constexpr std::string_view kOrder = "a band's low side is below its high side";

// Each text must stop at its first failing check. "nan:x" is a syntax error, not a finiteness one,
// so both sides of a band are parsed before finiteness is checked. "1" with 700 zeros and then
// "e-300" is 1e400, so the exponent applies after all the digits. "0." with 500 zeros, then
// "1e600", is 1e-501 times 1e600, which is 1e99, so it is refused as out of range. "0:-0" is
// refused for order because -0 is not above 0.
TEST(Threshold, RefusalsInTheirOrder) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      // Not numbers at all.
      {"", kSyntax}, {" 0.5", kSyntax}, {"0.5 ", kSyntax}, {"0.5\n", kSyntax},
      {"0,5", kSyntax}, {"half", kSyntax}, {".", kSyntax}, {"+", kSyntax},
      {"e5", kSyntax}, {"1e", kSyntax}, {"1e+", kSyntax}, {"0x1p-1", kSyntax},
      {"++0.5", kSyntax}, {"0.5.1", kSyntax}, {"infinit", kSyntax}, {"nan(1)", kSyntax},
      {"in f", kSyntax}, {"\xD9\xA1", kSyntax},
      // Bands that are not two numbers.
      {":0.5", kSyntax}, {"0.2:", kSyntax}, {":", kSyntax}, {"0.1:0.2:0.3", kSyntax},
      {"nan:x", kSyntax}, {"x:1.5", kSyntax},
      // Numbers that are not finite, infinite literals included.
      {"nan", kFinite}, {"NaN", kFinite}, {"-nan", kFinite}, {"inf", kFinite},
      {"+INF", kFinite}, {"-Infinity", kFinite}, {"1e400", kFinite}, {"-1e400", kFinite},
      {"1e99999999999999999999999", kFinite}, {"1" + std::string(400, '0'), kFinite},
      {"1" + std::string(700, '0') + "e-300", kFinite},
      // Cuts out of range; a literal too small for a double is zero.
      {"0", kCut}, {"-0", kCut}, {"5.", kCut}, {"-0.1", kCut}, {"1.5", kCut},
      {"1.0000000000000002", kCut}, {"1e-400", kCut}, {"0." + std::string(500, '0') + "1e600", kCut},
      // Bands: finiteness before range before order.
      {"0.2:nan", kFinite}, {"nan:2", kFinite}, {"-inf:0.5", kFinite},
      {"-0.1:0.5", kRange}, {"0.2:1.5", kRange}, {"0.8:1.5", kRange},
      {"0.8:0.2", kOrder}, {"0.5:0.5", kOrder}, {"0:-0", kOrder},
  };
  for (const Case& c : cases) {
    // Cutting the trace to 40 characters keeps the 700-digit literals readable in a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    EXPECT_EQ(outcome(Threshold::from_str(c.text)), c.message);
  }
}

// "0." with 700 zeros, then "1e600", is 1e-701 times 1e600, which is 1e-101. "1e-400:0.5" reads
// its low side as zero, and zero is allowed for a band's low side but not for a cut.
TEST(Threshold, ReadsCutsAndBands) {
  struct Case {
    std::string text;
    Threshold::Form form;
    double a, b;
  };
  const Case cases[] = {
      {"0.5", Threshold::Form::Cut, 0.5, 0},
      {"1", Threshold::Form::Cut, 1.0, 0},
      {".5", Threshold::Form::Cut, 0.5, 0},
      {"1.", Threshold::Form::Cut, 1.0, 0},
      {"5e-1", Threshold::Form::Cut, 0.5, 0},
      {"+0.5", Threshold::Form::Cut, 0.5, 0},
      {"50E-2", Threshold::Form::Cut, 0.5, 0},
      {"000.5e+0", Threshold::Form::Cut, 0.5, 0},
      {"0." + std::string(700, '0') + "1e600", Threshold::Form::Cut, 1e-101, 0},
      {"0.2:0.8", Threshold::Form::Band, 0.2, 0.8},
      {"0:1", Threshold::Form::Band, 0.0, 1.0},
      {".1:+.9", Threshold::Form::Band, 0.1, 0.9},
      {"1e-400:0.5", Threshold::Form::Band, 0.0, 0.5},
      // Correct rounding: the exact halfway point ties to even, a digit past
      // it rounds up.
      {"0.500000000000000055511151231257827021181583404541015625", Threshold::Form::Cut, 0x1p-1, 0},
      {"0.5000000000000000555111512312578270211815834045410156251", Threshold::Form::Cut,
       0x1.0000000000001p-1, 0},
      {"0.9999999999999999444888487687421729788184165954589843749", Threshold::Form::Cut,
       0x1.fffffffffffffp-1, 0},
      {"2.4703282292062328e-324", Threshold::Form::Cut, 0x0.0000000000001p-1022, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto t = Threshold::from_str(c.text);
    // ASSERT ends the case so the dereferences below never touch an error value.
    ASSERT_TRUE(t.has_value()) << outcome(t);
    ASSERT_EQ(t->form(), c.form);
    // Only the fields of the form that was read are compared: a cut leaves b unused.
    if (c.form == Threshold::Form::Cut) {
      EXPECT_EQ(t->cut_value(), c.a);
    } else {
      EXPECT_EQ(t->low(), c.a);
      EXPECT_EQ(t->high(), c.b);
    }
  }
}

// cut and band run the same checks as from_str, without the syntax check, and the last line shows
// that both paths build equal values under the defaulted ==.
TEST(Threshold, CheckedFromNumbers) {
  EXPECT_EQ(outcome(Threshold::cut(0.7)), "ok");
  EXPECT_EQ(outcome(Threshold::cut(0.0)), kCut);
  EXPECT_EQ(outcome(Threshold::cut(std::numeric_limits<double>::quiet_NaN())), kFinite);
  EXPECT_EQ(outcome(Threshold::band(0.3, std::numeric_limits<double>::infinity())), kFinite);
  EXPECT_EQ(outcome(Threshold::band(0.3, 1.2)), kRange);
  EXPECT_EQ(outcome(Threshold::band(0.3, 0.3)), kOrder);
  EXPECT_EQ(*Threshold::band(0.25, 0.75), *Threshold::from_str("0.25:0.75"));
}

// A cut is written as a JSON number in the writer's float form, so "1" is 1.0 there while its text
// form is "1". "1e-7" is positional in the text but 1e-7 in JSON. A band is a JSON string and
// keeps its positional text.
TEST(Threshold, TextAndJsonForms) {
  struct Case {
    std::string_view given;
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"0.25:0.75", "0.25:0.75", R"("0.25:0.75")"},
      {"0:1", "0:1", R"("0:1")"},
      {"0.0:1.0", "0:1", R"("0:1")"},
      {"0.1:0.9", "0.1:0.9", R"("0.1:0.9")"},
      {"1e-7:2.5e-1", "0.0000001:0.25", R"("0.0000001:0.25")"},
      {"0.5", "0.5", "0.5"},
      {"1", "1", "1.0"},
      {"1e-7", "0.0000001", "1e-7"},
      {"0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const Threshold t = *Threshold::from_str(c.given);
    EXPECT_EQ(t.to_text(), c.text);
    // The direct writer and the built Json value must render the same line.
    EXPECT_EQ(render::json_line(t), c.json);
    EXPECT_EQ(render::json_line(to_json(t)), c.json);
    // The text form reads back to the same threshold.
    EXPECT_EQ(*Threshold::from_str(t.to_text()), t);
  }
}

}  // namespace
}  // namespace velquorin::core::threshold
