// Whole runs through Engine::ask_all against the fake backend: order and
// width over many records, equal questions asked once, the cache, a cancel
// in the middle, a faulting worker, replay gaps, and the once-per-run key
// and the process send budget of the job sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "engine/limits.h"
#include "engine/pipeline/ask_all.h"
#include "engine/workers/scoped.h"
#include "testing/ask_all.h"
#include "testing/child.h"
#include "testing/temp_folder.h"
#include "testing/watchdog.h"

namespace velquorin::engine::facade {
namespace {

using core::json::Json;
using namespace std::chrono_literals;

using Asker = velquorin::test::RecordAsker;
using Result = velquorin::test::RecordResult;
using Rows = velquorin::test::RecordRows;
using Host = velquorin::test::RecordHost;
using velquorin::test::records;

bool is_run_failure(const Result& r, error::Error::Kind kind) {
  if (r) return false;
  const auto* run = std::get_if<pipeline::Failed<error::Error>::Run>(&r.error().value);
  return run && run->error.kind() == kind;
}

class AskAllRun : public velquorin::test::AskAllFixture {};

TEST_F(AskAllRun, AThousandRecordsComeInOrderWithinTheWidthAndEqualRecordsAskOnce) {
  auto e = engine(settings("/run-thousand"));
  const std::size_t width = (*e->state(Cancel()))->width;
  Asker asker{&e->settings().backend};
  // Replies take a little while, so requests overlap at the fake and the
  // second of two equal records always finds the first still pending.
  ASSERT_TRUE(fake_->script(R"([{"delay_ms":5,"repeat":100000}])").has_value());
  // Records 2k and 2k + 1 ask about the same text.
  Rows rows = run(*e, asker,
                  records(1000, [](std::size_t i) { return "record " + std::to_string(i / 2); }));
  ASSERT_EQ(rows.size(), 1000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(rows[i].has_value()) << i;
    EXPECT_EQ(rows[i]->record, i);
  }
  // A request carries one state, so each text is a request of its own.
  EXPECT_EQ(wire_questions().size(), 500u);
  EXPECT_EQ(requests().size(), 500u);
  const std::uint64_t most = most_active();
  EXPECT_LE(most, width);
  EXPECT_GE(most, 2u) << "requests never overlapped: the width was not used";
}

TEST_F(AskAllRun, ACacheAsksEachQuestionOnceInAllAndASecondRunSendsNothing) {
  velquorin::test::TempFolder home;
  Storage cache{.write = home / "cache", .read = home / "cache"};
  auto e = engine(settings("/run-cache", cache));
  Asker asker{&e->settings().backend};
  // Records i and i + 500 ask about the same text: the later copy is either
  // still pending or already stored when it is admitted.
  auto inputs = [] {
    return records(1000, [](std::size_t i) { return "cached " + std::to_string(i % 500); });
  };
  const CallSettings call{.batch = std::nullopt, .questions_per_request = 8};
  Rows first = run(*e, asker, inputs(), call);
  ASSERT_EQ(first.size(), 1000u);
  for (const Result& r : first) ASSERT_TRUE(r.has_value());
  auto questions = wire_questions();
  EXPECT_EQ(questions.size(), 500u);
  EXPECT_EQ(std::set<std::string>(questions.begin(), questions.end()).size(), 500u);

  ASSERT_TRUE(fake_->reset().has_value());
  auto& counters = *(*e->state(Cancel()))->counters;
  const std::uint64_t before = counters.totals().cache_answers;
  Rows second = run(*e, asker, inputs(), call);
  ASSERT_EQ(second.size(), 1000u);
  for (std::size_t i = 0; i < second.size(); ++i) {
    ASSERT_TRUE(second[i].has_value());
    EXPECT_EQ(second[i]->record, i);
    EXPECT_TRUE(second[i]->receipt.cached);
  }
  EXPECT_EQ(requests().size(), 0u);
  EXPECT_EQ(counters.totals().cache_answers - before, 1000u);
}

TEST_F(AskAllRun, ACancelSendsNothingNewAndStoresWhatWasInFlight) {
  velquorin::test::TempFolder home;
  Storage record{.write = home / "record", .read = std::nullopt};
  auto e = engine(settings("/run-cancel", record));
  Asker asker{&e->settings().backend};
  ASSERT_TRUE(fake_->script(R"([{"delay_ms":400,"repeat":100000}])").has_value());
  Cancel stop;
  Rows rows;
  std::chrono::steady_clock::time_point returned;
  std::thread runner([&] {
    rows = run(*e, asker, records(200), CallSettings{.batch = std::nullopt,
                                                     .questions_per_request = 1},
               stop);
    returned = std::chrono::steady_clock::now();
  });
  // Cancel once a few rounds of requests have gone out.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (requests().size() < 6 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  const auto cancelled = std::chrono::steady_clock::now();
  stop.stop();
  runner.join();
  ASSERT_LT(cancelled, give_up) << "the run never sent six requests";

  const auto log = requests();
  const std::size_t sent = log.size();
  for (const Json& r : log) {
    const std::chrono::nanoseconds received(number(r, "received_ns"));
    // The scheduler sees the cancel within one wait of 50 ms; replies take
    // 400 ms, so a run that went on sending would post well after this.
    EXPECT_LE(received, cancelled.time_since_epoch() + 250ms);
  }
  // Requests in flight were awaited, not abandoned, and no longer.
  EXPECT_LE(returned - cancelled, 400ms + 2s);

  // Every request sent came back as a row. A job a worker took just as the
  // cancel came is not posted: its rows fail with the cancellation before
  // the run's own failure ends the rows.
  ASSERT_GE(rows.size(), sent + 1);
  for (std::size_t i = 0; i < sent; ++i) {
    ASSERT_TRUE(rows[i].has_value()) << i;
    EXPECT_EQ(rows[i]->record, i);
  }
  for (std::size_t i = sent; i + 1 < rows.size(); ++i) {
    ASSERT_FALSE(rows[i].has_value()) << i;
    const auto* request = std::get_if<pipeline::Failed<error::Error>::Request>(&rows[i].error().value);
    ASSERT_NE(request, nullptr) << i;
    EXPECT_EQ(request->error.kind(), error::Error::Kind::Cancelled) << i;
  }
  EXPECT_TRUE(is_run_failure(rows.back(), error::Error::Kind::Cancelled));

  // Their answers were stored; nothing of the unsent records was.
  auto store = store::Store::open(home / "record", store::Mode::ReplayOnly, false).value();
  std::vector<core::pack::QuestionKey> keys;
  for (const auto& in : records(sent + 1)) keys.push_back(asker.asks(in)->front().key);
  auto found = store.lookup(keys, Cancel()).value();
  for (std::size_t i = 0; i < sent; ++i) EXPECT_TRUE(found[i].has_value()) << i;
  EXPECT_FALSE(found[sent].has_value());
}

// The host check may take the host's lock, so it must run only on the
// thread that installed it and never while that thread holds a width or
// gate mutex. The check below takes both mutexes itself: asked under either
// on its own thread, it would hang the run, which the watchdog turns into a
// failure.
TEST_F(AskAllRun, TheHostCheckRunsOnlyOnTheCallingThreadAndUnderNoEngineLock) {
  velquorin::test::with_watchdog([&] {
    auto e = engine(settings("/run-check"));
    Asker asker{&e->settings().backend};
    ASSERT_TRUE(fake_->script(R"([{"delay_ms":5,"repeat":100000}])").has_value());
    auto limits = limits::process_limits(StopToken()).value();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> checks{0};
    std::atomic<int> elsewhere{0};
    const Cancel stop = Cancel().with_check([&] {
      ++checks;
      if (std::this_thread::get_id() != caller) ++elsewhere;
      (void)limits->widths.in_use();
      (void)limits->gates.gate(e->settings().backend.url.text());
      return false;
    });
    Rows rows = run(*e, asker, records(60), CallSettings{.batch = std::nullopt,
                                                         .questions_per_request = 1},
                    stop);
    ASSERT_EQ(rows.size(), 60u);
    for (const Result& r : rows) EXPECT_TRUE(r.has_value());
    EXPECT_GT(checks.load(), 0) << "the scheduler never asked the check";
    EXPECT_EQ(elsewhere.load(), 0);
  }, 60s);
}

TEST_F(AskAllRun, AFaultInTheSenderGivesDefectRowsAndIsRaisedAgain) {
  auto throwing = std::make_shared<const KeySource>(
      []() -> std::expected<std::string, error::Error> { throw std::runtime_error("key store"); });
  auto e = engine(settings("/run-fault", {}, throwing));
  Asker asker{&e->settings().backend};
  Rows rows;
  bool raised = false;
  velquorin::test::with_watchdog([&] {
    try {
      // The run raises the sender's fault again, so no outcome comes back;
      // `raised` below fails the test if one does.
      static_cast<void>(e->ask_all(
          asker, CallSettings{.batch = std::nullopt, .questions_per_request = 1},
          [&](pipeline::Port<Asker::Input, error::Error> port) {
            return Host(std::move(port), records(20), [&](std::size_t, Result r) {
              rows.push_back(std::move(r));
              return false;
            });
          },
          Cancel()));
    } catch (const std::runtime_error& fault) {
      raised = std::string(fault.what()) == "key store";
    }
  });
  EXPECT_TRUE(raised);
  ASSERT_GE(rows.size(), 2u);
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    ASSERT_FALSE(rows[i].has_value());
    const auto* request = std::get_if<pipeline::Failed<error::Error>::Request>(&rows[i].error().value);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->error, error::Error(error::Defect{workers::kWorkerFailed}));
  }
  EXPECT_FALSE(rows.back().has_value());
  EXPECT_TRUE(std::holds_alternative<pipeline::Failed<error::Error>::Run>(rows.back().error().value));
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(AskAllRun, AReplayFolderWithoutAnAnswerFailsOnlyThatRow) {
  velquorin::test::TempFolder home;
  Asker recorder{nullptr};
  {
    auto e = engine(settings("/run-replay", Storage{.write = home / "answers", .read = std::nullopt}));
    recorder.backend = &e->settings().backend;
    auto all = records(5);
    all.erase(all.begin() + 2);
    for (const Result& r : run(*e, recorder, all)) ASSERT_TRUE(r.has_value());
  }
  ASSERT_TRUE(fake_->reset().has_value());
  auto e = engine(settings("/run-replay", Storage{.write = std::nullopt, .read = home / "answers"}));
  Asker asker{&e->settings().backend};
  Rows rows = run(*e, asker, records(5));
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      ASSERT_FALSE(rows[i].has_value());
      const auto* request =
          std::get_if<pipeline::Failed<error::Error>::Request>(&rows[i].error().value);
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(request->error.kind(), error::Error::Kind::ReplayMissing);
      EXPECT_EQ(request->first, 2u);
      EXPECT_EQ(request->last, 2u);
    } else {
      ASSERT_TRUE(rows[i].has_value());
      EXPECT_TRUE(rows[i]->receipt.cached);
    }
  }
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(AskAllRun, TheKeyIsReadOncePerRun) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto counted = std::make_shared<const KeySource>(
      [reads]() -> std::expected<std::string, error::Error> {
        ++*reads;
        return std::string("sk-test");
      });
  auto e = engine(settings("/run-key", {}, counted));
  Asker asker{&e->settings().backend};
  const CallSettings call{.batch = std::nullopt, .questions_per_request = 1};
  for (const Result& r : run(*e, asker, records(24), call)) ASSERT_TRUE(r.has_value());
  EXPECT_EQ(requests().size(), 24u);
  EXPECT_EQ(reads->load(), 1);
  run(*e, asker, records(3), call);
  EXPECT_EQ(reads->load(), 2);
}

TEST_F(AskAllRun, TheProcessSendBudgetRefusesTheThirdRequest) {
  // The process's send count never resets: count in a child of our own.
  const int code = velquorin::test::run_in_child([]() -> int {
    Settings s = settings("/run-budget");
    s.send_budget = SendBudget{.total_requests = 2};
    auto e = Engine::built_with_roots(std::move(s), process::current(), std::nullopt);
    CHILD_CHECK(e.has_value());
    Asker asker{&(*e)->settings().backend};
    Rows rows;
    auto ran = (*e)->ask_all(
        asker, CallSettings{.batch = std::nullopt, .questions_per_request = 1},
        [&](pipeline::Port<Asker::Input, error::Error> port) {
          return Host(std::move(port), records(3), [&](std::size_t, Result r) {
            rows.push_back(std::move(r));
            return false;
          });
        },
        Cancel());
    CHILD_CHECK(ran.has_value());
    std::size_t refused = 0;
    std::size_t answered = 0;
    for (const Result& r : rows) {
      if (r) {
        ++answered;
      } else if (const auto* q = std::get_if<pipeline::Failed<error::Error>::Request>(
                     &r.error().value)) {
        CHILD_CHECK(q->error.kind() == error::Error::Kind::BudgetInCall);
        ++refused;
      }
    }
    CHILD_CHECK(refused == 1);
    CHILD_CHECK(answered == 2);
    CHILD_CHECK(requests().size() == 2);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velquorin::engine::facade
