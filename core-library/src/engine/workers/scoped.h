// The worker pool of one pipeline run: `width` threads that take jobs from
// the run's job queue, send each with the run's request sender and report
// what became of it to the scheduler as one done event, beside the driver
// (the scheduler) on the calling thread. Nothing of a pool outlives its run.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "engine/cancel.h"
#include "engine/error.h"
#include "engine/fork_safe.h"
#include "engine/pipeline/send.h"
#include "engine/workers.h"

namespace velquorin::engine::workers {

// The text of the rows of a job whose worker faulted while sending it.
inline constexpr std::string_view kWorkerFailed = "a request worker failed";

// Starts `width` workers, runs `driver(jobs)` on the calling thread with the
// job queue's sending end, then closes the queue and joins every worker.
//
// S offers `send(pipeline::send::Job, const Cancel&)` returning a
// std::vector<pipeline::send::Done>; Ev is the run's event type, built from
// such a list as `Ev{typename Ev::Done{...}}`.
//
// A worker that faults while it holds a job still reports that job, every
// ask failing with the defect kWorkerFailed, so that the run never waits for
// it; the first fault (in start order) is thrown again here once all are
// joined. When the driver faults, the queue is closed, jobs still queued are
// dropped unsent (their answers would go nowhere), every worker is joined and
// their faults dropped, and the driver's fault goes on.
template <class Ev, class S, class Driver>
void scoped(std::size_t width, fork_safe::Sender<Ev> events, const S& sender, const Cancel& stop,
            Driver&& driver) {
  auto channel = fork_safe::channel<pipeline::send::Job>();
  std::optional<fork_safe::Sender<pipeline::send::Job>> jobs(std::move(channel.first));
  const fork_safe::Receiver<pipeline::send::Job> queue = std::move(channel.second);
  std::atomic<bool> abandoned = false;
  Joined joined;
  // Destroyed before `joined` joins: an unwinding fault closes the queue
  // first, or the waiting workers would never end.
  struct Closer {
    std::optional<fork_safe::Sender<pipeline::send::Job>>& jobs;
    std::atomic<bool>& abandoned;
    bool finished = false;
    ~Closer() {
      if (!finished) abandoned.store(true);
      jobs.reset();
    }
  } closer{jobs, abandoned};

  for (std::size_t i = 0; i < width; ++i) {
    joined.push(spawn([&queue, &sender, &stop, &abandoned, tx = events.clone()] {
      with_engine_diagnostics([&] {
        enter();
        while (std::optional<pipeline::send::Job> job = queue.recv()) {
          if (abandoned.load()) continue;
          std::vector<pipeline::send::Numbered> asks = job->asks;
          std::vector<pipeline::send::Done> done;
          std::exception_ptr fault;
          try {
            done = sender.send(std::move(*job), stop);
          } catch (...) {
            fault = std::current_exception();
            done.clear();
            done.push_back(pipeline::send::Done{
                std::unexpected(error::Error(error::Defect{kWorkerFailed})), std::move(asks)});
          }
          const bool gone = !tx.send(Ev{typename Ev::Done{std::move(done)}}).has_value();
          if (fault) std::rethrow_exception(fault);
          if (gone) break;
        }
      });
    }));
  }
  { auto drop = std::move(events); }
  driver(*jobs);
  closer.finished = true;
  jobs.reset();
  joined.join();
}

}  // namespace velquorin::engine::workers
