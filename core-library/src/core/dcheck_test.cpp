#include "core/dcheck.h"

#include <gtest/gtest.h>

namespace velquorin::core::dcheck {
namespace {

// The tests are built with the checks on: a broken invariant stops the
// binary, naming the condition, instead of passing quietly.
TEST(DCheck, AbortsNamingTheCondition) {
#ifndef VELQUORIN_DCHECK
  GTEST_SKIP() << "built without VELQUORIN_DCHECK";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int two = 2;
  EXPECT_DEATH(VQ_DCHECK(two + 1 == 4), "check failed: two \\+ 1 == 4");
  VQ_DCHECK(two + 2 == 4);
}

}  // namespace
}  // namespace velquorin::core::dcheck
