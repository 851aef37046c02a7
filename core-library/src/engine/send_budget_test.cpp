/*
 * Tests the send reservation and the estimated-input reader through a real CallContext on fresh
 * budget cells. The helpers build a call on a cell, send by reserving, committing and marking the
 * call as sent, and read the cell's counts back. The cases cover which refusal names which moment
 * and how the call's and the engine's limits combine. They also check that refused or uncommitted
 * reservations give everything back, and test the estimate's rounding and overflow edge, racing
 * threads, a forked child and parsing of the limit variable.
 */
#include "engine/send_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "engine/call_context.h"
#include "testing/child.h"
#include "testing/watchdog.h"

namespace velquorin::engine::send_budget {
namespace {

using core::budget::DenialMoment;
using core::budget::EstimatedInputDenial;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A call's context counting against `cell` (and an optional second budget).
CallContext call_on(const std::shared_ptr<budget::BudgetCell>& cell,
               std::optional<std::uint64_t> total_requests,
               std::optional<std::uint64_t> estimated_limit = std::nullopt) {
  CallContext call;
  // Admission is on exactly when an estimated limit is given. The 0 put in when it is absent is
  // never read as a limit, since reserve_send and estimate_refusal read the limit only with
  // admission on.
  call.set_process_budget(ProcessBudget{total_requests, estimated_limit.has_value(),
                                          estimated_limit.value_or(0), cell});
  return call;
}

// Reserves and, on success, commits and marks the call as having sent.
std::expected<void, error::Error> send(const CallContext& call, std::uint64_t bytes = 10,
                                       std::optional<std::uint16_t> retry = std::nullopt) {
  auto r = call.reserve_send(retry, bytes);
  if (!r) return std::unexpected(r.error());
  // Committing keeps the counts raised, and marking the call as sent makes the next refusal in
  // this call report BudgetInCall instead of BudgetBeforeRequest.
  r->commit();
  call.mark_sent();
  return {};
}

std::uint64_t requests(const std::shared_ptr<budget::BudgetCell>& cell) {
  return budget::count_of(*cell)->requests.load();
}
std::uint64_t tokens(const std::shared_ptr<budget::BudgetCell>& cell) {
  return budget::count_of(*cell)->estimated_tokens.load();
}

TEST(SendBudget, ARequestLimitNamesTheMomentItWasReached) {
  auto cell = budget::new_cell();
  const CallContext first_call = call_on(cell, 1);
  ASSERT_TRUE(send(first_call));
  // The first send spends the limit of 1, so the second send in the same call names the call. With
  // retry status 503 the retry is named instead.
  EXPECT_EQ(send(first_call).error(), error::Error(error::BudgetInCall{}));
  EXPECT_EQ(send(first_call, 10, 503).error(), error::Error(error::BudgetBeforeRetry{503}));
  const CallContext second_call = call_on(cell, 1);
  // A fresh call on the same cell has sent nothing, so its refusal names the first request; the
  // cell still holds only the one committed request.
  EXPECT_EQ(send(second_call).error(), error::Error(error::BudgetBeforeRequest{}));
  EXPECT_EQ(requests(cell), 1u);
}

TEST(SendBudget, ALimitOfZeroRefusesTheFirstRequest) {
  auto cell = budget::new_cell();
  // The request part fails first, so nothing is taken and the token count stays untouched as well.
  EXPECT_EQ(send(call_on(cell, 0)).error(), error::Error(error::BudgetBeforeRequest{}));
  EXPECT_EQ(requests(cell), 0u);
  EXPECT_EQ(tokens(cell), 0u);
}

TEST(SendBudget, TheSmallerOfTheCallsAndTheEnginesLimitApplies) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total, extra;
    int admitted;
  };
  // Each case sends until refused, capped at 10 sends. The number admitted is the smaller of two
  // limits, or the one present.
  const Case cases[] = {
      {"call's limit smaller", 5, 2, 2},
      {"engine's limit smaller", 2, 5, 2},
      {"only the call's limit", std::nullopt, 3, 3},
      {"only the engine's limit", 3, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = budget::new_cell();
    CallContext call = call_on(cell, c.total);
    call.set_extra_request_limit(c.extra);
    int admitted = 0;
    while (admitted < 10 && send(call)) ++admitted;
    EXPECT_EQ(admitted, c.admitted);
  }
}

TEST(SendBudget, WithoutAProcessBudgetOnlyTheSecondBudgetCounts) {
  auto second = budget::new_cell();
  CallContext call;
  // If applied, a limit of 0 would refuse every send. Here the first reservation succeeds with no
  // parts, because neither budget is set yet.
  call.set_extra_request_limit(0);  // applies only with a process budget
  {
    auto none = call.reserve_send(std::nullopt, 100);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  call.set_second_budget(SecondBudget{second, 1});
  ASSERT_TRUE(send(call));
  EXPECT_EQ(send(call).error(), error::Error(error::BudgetInCall{}));
  EXPECT_EQ(requests(second), 1u);
  // The second budget counts only requests, so its token count stays at 0.
  EXPECT_EQ(tokens(second), 0u);
}

TEST(SendBudget, AFailedLaterPartGivesBackTheEarlierOnes) {
  auto process = budget::new_cell();
  auto second = budget::new_cell();
  CallContext call = call_on(process, std::nullopt, 100);
  // A second budget of 0 refuses after the process request was already taken. The process count
  // back at 0 shows that part was returned.
  call.set_second_budget(SecondBudget{second, 0});
  EXPECT_EQ(send(call).error(), error::Error(error::BudgetBeforeRequest{}));
  EXPECT_EQ(requests(process), 0u);

  call.set_second_budget(std::nullopt);
  auto denied = call.reserve_send(std::nullopt, 1000);  // 908 tokens > 100
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(),
            error::Error(error::EstimatedInputDenied{EstimatedInputDenial::before_first_request(100)}));
  // Here the request part succeeded before the estimate was denied, and it too was given back.
  EXPECT_EQ(requests(process), 0u);
  EXPECT_EQ(tokens(process), 0u);
}

TEST(SendBudget, AnUncommittedReservationGivesEverythingBack) {
  auto process = budget::new_cell();
  auto second = budget::new_cell();
  CallContext call = call_on(process, 5, 10'000);
  call.set_second_budget(SecondBudget{second, 5});
  {
    // While `r` lives, the counts show 1, 1 and 908. Leaving the scope drops it uncommitted and
    // they fall back to 0.
    auto r = call.reserve_send(std::nullopt, 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(requests(process), 1u);
    EXPECT_EQ(requests(second), 1u);
    EXPECT_EQ(tokens(process), 908u);
  }
  EXPECT_EQ(requests(process), 0u);
  EXPECT_EQ(requests(second), 0u);
  EXPECT_EQ(tokens(process), 0u);
}

TEST(SendBudget, EstimatedTokensOfABody) {
  struct Case {
    std::uint64_t bytes;
    std::optional<std::uint64_t> tokens;
  };
  // ceil(bytes * 908 / 1000); countable while bytes * 908 <= 2^64 - 1000.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {1000, 908},
      {1001, 909},
      {1102, 1001},  // 1000.616 rounds up
      {20315797438006113ULL, 18446744073709551ULL},  // the largest countable body
      {20315797438006114ULL, std::nullopt},

      {kMax, std::nullopt},
  };
  // Each row traces ceil(bytes × 908 / 1000): for example, 1001 bytes give 908.908, which rounds
  // up to 909, and 0 bytes give 0 tokens.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(estimated_tokens(c.bytes), c.tokens);
  }
}

TEST(SendBudget, TheAdmissionAdmitsUpToItsLimitExactly) {
  auto cell = budget::new_cell();
  // 1816 is twice 908, so two 1000-byte sends fill the admission exactly and a third is refused.
  const CallContext call = call_on(cell, std::nullopt, 1816);
  ASSERT_TRUE(send(call, 1000));
  ASSERT_TRUE(send(call, 1000));
  EXPECT_EQ(send(call, 1000).error(),
            error::Error(error::EstimatedInputDenied{
                EstimatedInputDenial::before_another_request(1816)}));
  // With a retry status the denial names the retry and its status, even though the call already
  // sent.
  EXPECT_EQ(send(call, 1000, 429).error(),
            error::Error(error::EstimatedInputDenied{
                EstimatedInputDenial::before_retrying(1816, 429)}));
  // Refused sends leave both counts at the two committed sends.
  EXPECT_EQ(tokens(cell), 1816u);
  EXPECT_EQ(requests(cell), 2u);
  // An empty body still passes a spent admission.
  EXPECT_TRUE(send(call, 0));
}

TEST(SendBudget, UncountableTokensAreRefusedWithOrWithoutTheAdmission) {
  auto on = budget::new_cell();
  // With admission on, kMax bytes have no estimate, so the refusal is a denial naming the limit
  // kMax before the first request.
  EXPECT_EQ(send(call_on(on, std::nullopt, kMax), kMax).error(),
            error::Error(error::EstimatedInputDenied{
                EstimatedInputDenial::before_first_request(kMax)}));
  auto off = budget::new_cell();
  const error::Error usage = error::Usage{"estimated input admission cannot be counted"};
  // With admission off, the same body gives the usage error instead.
  EXPECT_EQ(send(call_on(off, std::nullopt), kMax).error(), usage);
  // A sum that would overflow is refused the same way.
  budget::count_of(*off)->estimated_tokens = kMax - 5;
  EXPECT_EQ(send(call_on(off, std::nullopt), 10).error(), usage);
  // The request taken before the token part was given back.
  EXPECT_EQ(requests(off), 0u);
}

TEST(SendBudget, RacersForTheLastRequestGetExactlyOne) {
  test::with_watchdog([] {
    // Twenty rounds of eight threads, each with its own CallContext on one shared cell with a
    // limit of 1. Every thread spins until `go` is set after all are started, so they reserve at
    // about the same time, and exactly one may be admitted.
    for (int round = 0; round < 20; ++round) {
      auto cell = budget::new_cell();
      std::atomic<int> admitted{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> racers;
      for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&] {
          const CallContext call = call_on(cell, 1);
          while (!go) std::this_thread::yield();
          if (send(call)) ++admitted;
        });
      }
      go = true;
      for (auto& t : racers) t.join();
      ASSERT_EQ(admitted, 1);
    }
  });
}

TEST(SendBudget, AForkedChildCountsFromZero) {
  auto cell = budget::new_cell();
  const CallContext call = call_on(cell, 1);
  ASSERT_TRUE(send(call));
  // The child process reads the cell's count as 0, even though the parent committed one request,
  // and it can spend its own limit of 1. The parent's count stays at 1 after the child exits.
  const int code = test::run_in_child([&] {
    const CallContext child_call = call_on(cell, 1);
    CHILD_CHECK(requests(cell) == 0);
    CHILD_CHECK(send(child_call));
    CHILD_CHECK(!send(child_call));
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(requests(cell), 1u);
}

TEST(SendBudget, ReadingTheEstimatedInputLimit) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> limit;
    bool refused;
  };
  // Only ASCII digits are accepted, and leading zeros are allowed. 2^64 − 1 is the largest value,
  // one above it is refused, and absent is the only way to get no limit.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, false},
      {"zero", "0", 0, false},
      {"leading zeros", "007", 7, false},
      {"largest", "18446744073709551615", kMax, false},
      {"too large", "18446744073709551616", std::nullopt, true},
      {"empty", "", std::nullopt, true},
      {"plus sign", "+5", std::nullopt, true},
      {"leading space", " 5", std::nullopt, true},
      {"trailing space", "5 ", std::nullopt, true},
      {"negative", "-1", std::nullopt, true},
      {"decimal", "5.0", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = estimated_total(c.value);
    // Every refusal carries the same fixed sentence, since the error holds only its kind.
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL takes a whole number of 0 or more");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.limit);
    }
  }
}

}  // namespace
}  // namespace velquorin::engine::send_budget
