/*
 * Tests scoped against a FakeSender that sends nothing. Each test queues numbered jobs from the
 * driver, reads done events from the run's event channel, and counts the jobs that reached the
 * sender. The first test checks that every job comes back once, at several widths, and that the
 * channel disconnects once the pool returns. The second checks that a faulting worker still
 * reports its job as a defect and that its fault is thrown after the join. The third checks that a
 * driver fault drops the jobs still queued.
 */
#include "engine/workers/scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>

#include "core/question.h"
#include "core/text.h"
#include "engine/pipeline.h"

namespace velquorin::engine::workers {
namespace {

using pipeline::send::Done;
using pipeline::send::Job;
using Ev = pipeline::Event<int, std::string>;

// Builds a job with one ask. The record number is the ask's number and also part of its key, so a
// test can tell which job came back.
Job job_of(std::size_t record) {
  auto state = core::pack::State::make("{}", 2);
  auto question = std::make_shared<const core::question::Question>(
      core::question::Decide{core::text::QuestionText::make("q").value(), {}, {}});
  core::pack::Ask ask{question, state, std::make_shared<const std::string>("\"q\""),
                      core::pack::QuestionKey::of("u", "\"m\"", "{}", std::to_string(record))};
  return Job{{{ask, record}}, "body", state};
}

// Sends nothing: answers each job with an empty split, or throws for the
// record numbers it is told to.
struct FakeSender {
  std::atomic<int>* sent;
  // The largest size_t is the default, so no record faults unless a test sets one.
  std::size_t faulty = static_cast<std::size_t>(-1);
  std::latch* hold = nullptr;
  std::atomic<bool>* entered = nullptr;
  std::vector<Done> send(Job job, const Cancel&) const {
    // Set and notified before waiting on `hold`, so the driver learns that a worker has taken a
    // job and is now held.
    if (entered) {
      entered->store(true);
      entered->notify_all();
    }
    if (hold) hold->wait();
    // Counted after the hold and before the fault check, so a held job counts only once it is
    // released, and a faulting job still counts as sent.
    ++*sent;
    if (job.asks.front().second == faulty) throw std::runtime_error("worker fault");
    return {Done{core::pack::split::Split{}, std::move(job.asks)}};
  }
};

TEST(Scoped, EveryJobComesBackAsOneDoneEvent) {
  // With width 32 there are more workers than the 20 jobs, so some workers never get one.
  for (std::size_t width : {1u, 3u, 32u}) {
    SCOPED_TRACE(width);
    std::atomic<int> sent = 0;
    FakeSender sender{&sent};
    auto [tx, rx] = fork_safe::channel<Ev>();
    std::vector<std::size_t> back;
    scoped<Ev>(width, std::move(tx), sender, Cancel(), [&, &rx = rx](const auto& jobs) {
      for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(jobs.send(job_of(i)).has_value());
      for (int i = 0; i < 20; ++i) {
        // The timeout turns a lost job into a test failure instead of a hang.
        auto ev = rx.recv_timeout(std::chrono::seconds(30));
        ASSERT_TRUE(ev.has_value());
        auto& done = std::get<typename Ev::Done>(ev->value);
        ASSERT_EQ(done.size(), 1u);
        back.push_back(done[0].asks[0].second);
      }
    });
    EXPECT_EQ(sent.load(), 20);
    // Workers finish in any order, so the records are sorted before they are compared with 0 to
    // 19.
    std::sort(back.begin(), back.end());
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(back[i], i);
    // Every worker's sender is gone once the pool has returned.
    using fork_safe::RecvTimeoutError;
    EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5)).error(),
              RecvTimeoutError{RecvTimeoutError::Kind::Disconnected});
  }
}

TEST(Scoped, AFaultingWorkerStillReportsItsJobAndTheFaultComesAfterTheJoin) {
  std::atomic<int> sent = 0;
  // With two workers and six jobs, only record 3 faults.
  FakeSender sender{&sent, 3};
  auto [tx, rx] = fork_safe::channel<Ev>();
  int defects = 0;
  auto run = [&, &rx = rx] {
    scoped<Ev>(2, std::move(tx), sender, Cancel(), [&](const auto& jobs) {
      for (std::size_t i = 0; i < 6; ++i) (void)jobs.send(job_of(i));
      // The driver waits for all six, as a run does: a lost job would hang.
      for (int i = 0; i < 6; ++i) {
        auto ev = rx.recv_timeout(std::chrono::seconds(30));
        ASSERT_TRUE(ev.has_value());
        const Done& d = std::get<typename Ev::Done>(ev->value).at(0);
        if (!d.result) {
          EXPECT_EQ(d.result.error(), error::Error(error::Defect{kWorkerFailed}));
          EXPECT_EQ(d.asks.at(0).second, 3u);
          ++defects;
        }
      }
    });
  };
  // The worker's runtime_error is thrown again by the join, after the driver has returned.
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(defects, 1);
}

TEST(Scoped, ADriverFaultDropsTheJobsStillQueued) {
  std::atomic<int> sent = 0;
  std::latch hold(1);
  std::atomic<bool> entered = false;
  FakeSender sender{&sent, static_cast<std::size_t>(-1), &hold, &entered};
  auto [tx, rx] = fork_safe::channel<Ev>();
  std::thread release;
  auto run = [&] {
    scoped<Ev>(1, std::move(tx), sender, Cancel(), [&](const auto& jobs) {
      for (std::size_t i = 0; i < 10; ++i) (void)jobs.send(job_of(i));
      // Waits until the only worker holds job 0, so the fault below comes while it is busy.
      entered.wait(false);
      // The worker holds job 0 until well after the fault has closed the
      // queue (unwinding takes microseconds).
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hold.count_down();
      });
      // The unwind sets `abandoned` and closes the queue, so the worker skips the nine queued jobs
      // once it is released.
      throw std::logic_error("driver fault");
    });
  };
  EXPECT_THROW(run(), std::logic_error);
  // The releasing thread must be joined before the std::thread is destroyed.
  release.join();
  // Job 0 was taken before the fault; the nine still queued are dropped.
  EXPECT_EQ(sent.load(), 1);
}

}  // namespace
}  // namespace velquorin::engine::workers
