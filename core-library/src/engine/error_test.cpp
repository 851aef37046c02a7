/*
 * Tests the error rules: the exact set of retried statuses and how a Budget's message picks its
 * unit, including values past 64 bits. It also tests the relation-question message when counting
 * stopped at the limit and how each packer refusal maps to an engine error. The last test checks
 * that clones still read their texts and nested decode error after the originals are destroyed.
 */
#include "engine/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/pack/packer.h"

namespace velquorin::engine::error {
namespace {

TEST(EngineError, RetriesOnlyTransientStatuses) {
  // Every status in the retried set must report retryable.
  for (std::uint16_t s : {429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(Error(Status{s}).retryable());
  }
  // These statuses sit just outside the retried set, such as 428, 430, 519, 525, 528 and 530, so
  // the test pins each edge of the lists.
  for (std::uint16_t s : {200, 302, 400, 413, 428, 430, 501, 505, 519, 525, 528, 530}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(Error(Status{s}).retryable());
  }
  // No alternative other than Status is ever retryable. BudgetBeforeRetry holding 503 is still
  // refused, because retryable() looks at the alternative and not at the number.
  const Error never[] = {
      Transport{TransportKind::TimedOut},
      Transport{TransportKind::ClosedBeforeReply},
      MaxTokensExceeded{},
      ReplyTooLarge{1024},
      BudgetBeforeRetry{503},
      Cancelled{},
      Deadline{Budget{1, 0}},
  };
  for (const Error& e : never) {
    SCOPED_TRACE(static_cast<int>(e.kind()));
    EXPECT_FALSE(e.retryable());
  }
}

TEST(EngineError, WordsTheDeadline) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    std::string_view amount;
  };
  // Traced through message(): {3, 250000001} is not a whole number of milliseconds, so it prints
  // 3*1000000000+250000001 = "3250000001 ns". {0, 1000000} is exactly "1 ms", and {0, 0} falls to
  // "0 s".
  const Case cases[] = {
      {0, 0, "0 s"},
      {2, 0, "2 s"},
      {1, 500'000'000, "1500 ms"},
      {2, 500'000'000, "2500 ms"},
      {3, 250'000'000, "3250 ms"},
      {3, 250'000'001, "3250000001 ns"},
      {1, 100, "1000000100 ns"},
      {0, 1, "1 ns"},
      {0, 1'000'000, "1 ms"},
      // Past 64 bits once turned into nanoseconds or milliseconds.
      {18446744073709551615ull, 0, "18446744073709551615 s"},
      {18446744073709551615ull, 999'000'000, "18446744073709551615999 ms"},
      {18446744073709551615ull, 999'999'999, "18446744073709551615999999999 ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    // Each case must produce the fixed sentence with only the amount changed.
    EXPECT_EQ((Budget{c.seconds, c.nanoseconds}.message()),
              "the deadline of " + std::string(c.amount) + " passed before the call answered");
  }
}

TEST(EngineError, WordsRelationQuestionLimit) {
  // With no count, the message says "at least" the limit plus one, here 4001.
  EXPECT_EQ(relation_questions_message(300, std::nullopt, 4000),
            "300 distinct relation-eligible names would ask at least 4001 relation questions, "
            "over the limit of 4000; reduce names or relation rules, or split the input");
  // With a count, the message prints it as it is, here 4500.
  EXPECT_EQ((TooManyRelationQuestions{12, 4500, 4000}.message()),
            "12 distinct relation-eligible names would ask 4500 relation questions, over the "
            "limit of 4000; reduce names or relation rules, or split the input");
  // A limit of 2^64-1 still prints one more than it without wrapping to zero.
  EXPECT_EQ(relation_questions_message(1, std::nullopt, 18446744073709551615ull),
            "1 distinct relation-eligible names would ask at least 18446744073709551616 relation "
            "questions, over the limit of 18446744073709551615; reduce names or relation rules, "
            "or split the input");
}

TEST(EngineError, KeepsEveryFieldOfAPackerRefusal) {
  using Refusal = core::pack::packer::PackError;
  // The two structs order their fields differently, so this case checks that each of the profile
  // name, limit, limit kind and amount lands in its own slot.
  EXPECT_EQ(packed(Refusal{Refusal::Profile{"small", ProfileLimitKind::Options, 3, 4}}),
            Error(ProfileLimit{"small", 3, ProfileLimitKind::Options, 4}));
  // A call-limit refusal maps to the fixed defect sentence, whatever its kind, numbers and flag
  // hold.
  EXPECT_EQ(packed(Refusal{Refusal::Limit{ProfileLimitKind::RequestBytes, 10, 11, true}}),
            Error(Defect{"a planned state was read as a context"}));
}

TEST(EngineError, CopiesOutliveTheOriginal) {
  auto original = std::make_unique<Error>(ProfileLimit{"fast", 3, ProfileLimitKind::Options, 4});
  auto local = std::make_unique<Error>(Folder{"the usage ledger could not be read."});
  auto key = std::make_unique<Error>(NoKey{"VELQUORIN_API_KEY"});
  auto refused = std::make_unique<Error>(
      RefusedReply{core::adapters::vantoline::DecodeError::distribution_total(1, "1.02", 2, "0.01")});
  const Error a = original->clone();
  const Error b = local->clone();
  const Error c = key->clone();
  const Error d = refused->clone();
  // The originals are destroyed before the clones are read, so each read below shows that a clone
  // holds its own copies of the texts.
  original.reset();
  local.reset();
  key.reset();
  refused.reset();
  EXPECT_EQ(a.get<ProfileLimit>()->profile, "fast");
  EXPECT_EQ(b.get<Folder>()->message, "the usage ledger could not be read.");
  EXPECT_EQ(c.get<NoKey>()->where, "VELQUORIN_API_KEY");
  // The nested decode error still builds its full message from the clone's own data.
  EXPECT_EQ(d.get<RefusedReply>()->decode.message(),
            "the answer to question `q2` has probability total 1.02, member count 2, and "
            "tolerance 0.01; the total differs from one by more than the tolerance");
}

}  // namespace
}  // namespace velquorin::engine::error
