/*
 * Unit tests for the vantoline adapter's question naming, its diagnostic model-name check and the
 * wording and failure cause of each decode error. The naming test turns zero-based places into
 * wire names, then parses a table of names back and expects a place only for the exact form
 * `wire_name` produces. The model-name test runs a table of name pairs through `diagnostic_model`.
 * The error tests build one `DecodeError` per kind and compare its message and its
 * `reply::BackendFailureCause`. Each table loop sets a `SCOPED_TRACE`, so a failing row reports
 * its own input.
 */
#include "core/adapters/vantoline.h"

#include <gtest/gtest.h>

#include <string>

namespace velquorin::core::adapters::vantoline {
namespace {

// `wire_name` writes "q" followed by the place plus one in decimal, so the largest place it is
// given here is one below the `uint64_t` maximum.
TEST(Vantoline, NamesWirePlaces) {
  EXPECT_EQ(wire_name(0), "q1");
  EXPECT_EQ(wire_name(9), "q10");
  EXPECT_EQ(wire_name(18446744073709551614ull), "q18446744073709551615");
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> place;
  };
  // The refused rows mark the edges of what `wire_place` accepts: a lowercase "q" and then an
  // unsigned decimal with no sign, no leading zero, no surrounding spaces and no trailing text.
  // The number must be at least 1 and must fit in `uint64_t`, so "q0" and values past the maximum
  // give nothing.
  const Case cases[] = {
      {"q1", 0},
      {"q12", 11},
      {"q18446744073709551615", 18446744073709551614ull},
      {"q18446744073709551616", std::nullopt},
      {"q123456789012345678901", std::nullopt},
      {"q0", std::nullopt},
      {"q01", std::nullopt},
      {"q+1", std::nullopt},
      {"q-1", std::nullopt},
      {"q", std::nullopt},
      {"Q1", std::nullopt},
      {"q1 ", std::nullopt},
      {" q1", std::nullopt},
      {"q1x", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire_place(c.name), c.place);
  }
}

TEST(Vantoline, ChecksDiagnosticModelNames) {
  struct Case {
    std::string name, other;
    bool shown;
  };
  // A plain name is shown only when it equals `other`, is not empty, has at most 64 characters and
  // contains no space. A name with the lowercase "zil-" prefix, followed by one to three
  // dot-separated runs of one to four digits, is shown whatever `other` is. A malformed "zil-"
  // name, such as "zil-1a", falls back to the equality rule.
  const Case cases[] = {
      {"m-1", "m-1", true},
      {"org/Model_v2.1", "org/Model_v2.1", true},
      {"m-1", "m-2", false},
      {"m 1", "m 1", false},
      {std::string(64, 'a'), std::string(64, 'a'), true},
      {std::string(65, 'a'), std::string(65, 'a'), false},
      {"", "", false},
      {"zil-1.13.0", "anything", true},
      {"zil-1", "x", true},
      {"zil-9999.0.1", "x", true},
      {"zil-1.13.0.1", "x", false},
      {"zil-12345", "x", false},
      {"zil-", "x", false},
      {"zil-1..2", "x", false},
      {"zil-1.", "x", false},
      {"zil-1a", "x", false},
      {"zil-1a", "zil-1a", true},
      {"ZIL-1", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnostic_model(c.name, c.other), c.shown);
  }
}

TEST(DecodeError, WordsEachKind) {
  using K = DecodeError::Kind;
  struct Case {
    DecodeError error;
    std::string_view message;
  };
  // Messages name the question by its wire name, so place 0 reads `q1` and place 9 reads `q10`.
  // `distribution_total` puts its total and tolerance strings into the sentence exactly as given.
  const Case cases[] = {
      {DecodeError::unreadable(3, 17),
       "the response is not a vantoline response: the JSON at line 3 column 17 is not one"},
      {DecodeError::no_model(), "the response names no model"},
      {DecodeError::at<K::MissingAnswer>(0), "the response carries no answer for question `q1`"},
      {DecodeError::at<K::WrongShape>(2),
       "the answer to question `q3` is not the shape the question asked for"},
      {DecodeError::at<K::MissingProbability>(9),
       "the answer to question `q10` leaves an option or a level without a probability"},
      {DecodeError::at<K::OutOfRange>(0),
       "the answer to question `q1` holds a probability outside zero to one"},
      {DecodeError::distribution_total(0, "0.8999999999999999", 3, "0.01"),
       "the answer to question `q1` has probability total 0.8999999999999999, member count 3, "
       "and tolerance 0.01; the total differs from one by more than the tolerance"},
      {DecodeError::at<K::UnexpectedProbability>(1),
       "the answer to question `q2` has a probability for an option or level the question did "
       "not send"},
      {DecodeError::unexpected_name(), "the response carries an unexpected answer name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Unreadable JSON, a missing model, a wrong shape and an unexpected answer name all share
// `WrongKind`. Each other kind has a cause of its own.
TEST(DecodeError, MapsToFailureCauses) {
  using C = reply::BackendFailureCause;
  using K = DecodeError::Kind;
  EXPECT_EQ(DecodeError::unreadable(1, 1).cause(), C::WrongKind);
  EXPECT_EQ(DecodeError::no_model().cause(), C::WrongKind);
  EXPECT_EQ(DecodeError::at<K::MissingAnswer>(0).cause(), C::MissingAnswer);
  EXPECT_EQ(DecodeError::at<K::WrongShape>(0).cause(), C::WrongKind);
  EXPECT_EQ(DecodeError::at<K::MissingProbability>(0).cause(), C::MissingProbability);
  EXPECT_EQ(DecodeError::at<K::OutOfRange>(0).cause(), C::InvalidProbability);
  EXPECT_EQ(DecodeError::distribution_total(0, "2", 2, "0.01").cause(), C::InvalidDistribution);
  EXPECT_EQ(DecodeError::at<K::UnexpectedProbability>(0).cause(), C::UnexpectedProbability);
  EXPECT_EQ(DecodeError::unexpected_name().cause(), C::WrongKind);
}

}  // namespace
}  // namespace velquorin::core::adapters::vantoline
