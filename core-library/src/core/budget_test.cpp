/*
 * Checks the exact wording of each EstimatedInputDenial moment and that two denials compare equal
 * only when total, moment and status all match.
 */
#include "core/budget.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velquorin::core::budget {
namespace {

TEST(Budget, DenialNamesTheTotalTheRuleAndTheMoment) {
  struct Case {
    std::string_view name;
    EstimatedInputDenial denial;
    std::string_view message;
  };
  // The totals run from zero to the largest 64-bit value, printed in full digits, and the retry
  // status reaches 65535.
  const Case cases[] = {
      {"first", EstimatedInputDenial::before_first_request(1000),
       "max_estimated_input_tokens_total=1000 (encoded-body-bytes-908-v1) would be exceeded "
       "before this call's first request"},
      {"another", EstimatedInputDenial::before_another_request(0),
       "max_estimated_input_tokens_total=0 (encoded-body-bytes-908-v1) would be exceeded "
       "before another request in this call"},
      {"retry", EstimatedInputDenial::before_retrying(18446744073709551615u, 429),
       "max_estimated_input_tokens_total=18446744073709551615 (encoded-body-bytes-908-v1) would "
       "be exceeded before retrying status 429"},
      {"retry-max-status", EstimatedInputDenial::before_retrying(7, 65535),
       "max_estimated_input_tokens_total=7 (encoded-body-bytes-908-v1) would be exceeded "
       "before retrying status 65535"},
  };
  for (const Case& c : cases) {
    // Tags each failure with the case name, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.denial.message(), c.message);
  }
}

TEST(Budget, DenialsCompareByTotalMomentAndStatus) {
  EXPECT_EQ(EstimatedInputDenial::before_retrying(5, 503),
            EstimatedInputDenial::before_retrying(5, 503));
  EXPECT_NE(EstimatedInputDenial::before_retrying(5, 503),
            EstimatedInputDenial::before_retrying(5, 429));
  // The totals are the same and only the moment differs, so the moment alone must make the two
  // denials unequal.
  EXPECT_NE(EstimatedInputDenial::before_first_request(5),
            EstimatedInputDenial::before_another_request(5));
  // A denial that is not a retry still reports a status, and it is zero.
  EXPECT_EQ(EstimatedInputDenial::before_first_request(5).status(), 0);
}

}  // namespace
}  // namespace velquorin::core::budget
