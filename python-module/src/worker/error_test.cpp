/*
 * Tests the failure, facts and unaccounted operations of the public error's ErrorTraits. failure()
 * copies the error's message, its static kind name and its retryable flag. facts() gives a fresh
 * copy of the facts the error carries, or none. unaccounted() hands the error back exactly as it
 * came, whatever facts it is passed.
 */
#include "worker/error.h"

#include <gtest/gtest.h>

#include <string>

namespace velquorin::py::worker {
namespace {

using public_::error::Error;
using public_::error::Kind;
using public_::results::call::Facts;
using Traits = ErrorTraits<Error>;

// Each field has a distinct value, so an equality check shows every field survived the copy.
Facts some_facts() {
  Facts f;
  f.model = "model-a";
  f.estimated_cost_usd = "0.002000";
  f.records = 3;
  f.seconds = 1.5;
  return f;
}

TEST(PublicCallError, FailureIsTheMessageKindAndRetryableFlag) {
  struct Case {
    const char* name;
    Error error;
    Failure failure;
  };
  // Each case's name is passed to SCOPED_TRACE. In the defect case, message() already carries the
  // "defect: " prefix, and failure() copies it without adding a second one.
  const Case cases[] = {
      {"usage", Error::usage("batch is 'max' or a whole number of 1 or more"),
       {"batch is 'max' or a whole number of 1 or more", "usage", false}},
      {"defect keeps its one prefix", Error::defect("the engine panicked below the public door"),
       {"defect: the engine panicked below the public door", "defect", false}},
      {"cancelled", Error::cancelled(), {"the call was cancelled", "cancelled", false}},
      {"backend", Error::of(Kind::Backend, "the backend answered HTTP 400"),
       {"the backend answered HTTP 400", "backend", false}},
      {"local", Error::of(Kind::Local, "a local file failed"),
       {"a local file failed", "local", false}},
      {"deadline", Error::of(Kind::Deadline, "the deadline passed"),
       {"the deadline passed", "deadline", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Traits::failure(c.error), c.failure);
  }
}

// Every table case above has retryable false, so this case checks a true flag. A 503 status
// converts to a retryable backend error.
TEST(PublicCallError, RetryableIsCarriedIntoTheFailure) {
  namespace ee = velquorin::engine::error;
  const Error retryable = Error::from(ee::Error(ee::Status{503}));
  ASSERT_TRUE(retryable.retryable());
  EXPECT_TRUE(Traits::failure(retryable).retryable);
  EXPECT_EQ(Traits::failure(retryable).kind, "backend");
}

TEST(PublicCallError, FactsAreIndependentCopies) {
  const Error with = Error::with_facts(Error::usage("u"), some_facts());
  std::optional<Facts> first = Traits::facts(with);
  std::optional<Facts> second = Traits::facts(with);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, some_facts());
  EXPECT_EQ(*first, *second);
  // Changing the first copy must leave the second copy and the error's own facts as they were,
  // which proves that each copy is independent.
  first->model = "changed";
  EXPECT_EQ(second->model, "model-a");
  EXPECT_EQ(with.facts()->model, "model-a");
  EXPECT_FALSE(Traits::facts(Error::usage("u")).has_value());
}

TEST(PublicCallError, UnaccountedGivesTheErrorBackUnchanged) {
  // Facts passed to an error that has none are dropped: the error stays without facts.
  const Error without = Traits::unaccounted(Error::usage("u"), some_facts());
  EXPECT_EQ(without.facts(), nullptr);
  EXPECT_EQ(Traits::failure(without), (Failure{"u", "usage", false}));
  Facts other = some_facts();
  other.records = 9;
  const Error with = Traits::unaccounted(Error::with_facts(Error::usage("u"), some_facts()), other);
  ASSERT_NE(with.facts(), nullptr);
  // The facts the error already carried win: records stays 3, and the 9 passed in is ignored.
  EXPECT_EQ(with.facts()->records, 3u);
}

}  // namespace
}  // namespace velquorin::py::worker
