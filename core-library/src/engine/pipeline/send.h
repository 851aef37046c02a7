// What travels between a run's scheduler and its worker threads: a packed
// request (Job) and what became of it (Done).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/pack.h"
#include "core/pack/split.h"
#include "core/result/attempt.h"
#include "engine/error.h"

namespace velquorin::engine {
class Cancel;
}
namespace velquorin::engine::facade {
class Engine;
struct State;
struct CallSettings;
}  // namespace velquorin::engine::facade
namespace velquorin::engine::store::probe {
class Probe;
}

namespace velquorin::engine::pipeline::send {

// One ask with the record number of the input it belongs to.
using Numbered = std::pair<core::pack::Ask, std::size_t>;

using Attempts = std::vector<core::result::attempt::AttemptObservation>;
using SharedAttempts = std::shared_ptr<const Attempts>;

// The empty attempt list of every request whose attempts nobody collects:
// one list for the process, shared without a reference count, so that a
// request costs no allocation for it.
SharedAttempts no_attempts() noexcept;

// One packed request: its asks in body order, its body and the state its
// questions are asked in (half bodies are built from it).
struct Job {
  std::vector<Numbered> asks;
  std::string body;
  core::pack::SharedState state;
};

// One sent request, or one half of a halved one.
struct Done {
  // The split reply, or why the request failed.
  std::expected<core::pack::split::Split, error::Error> result;
  // The asks that were sent, as in the job.
  std::vector<Numbered> asks;
  // The request's attempts sorted by ordinal; empty unless collected.
  SharedAttempts attempts = no_attempts();
  // Attempts of this request actually posted.
  std::uint64_t attempts_sent = 0;
  // Whole seconds since the Unix epoch when the post ended; 0 when unsent.
  std::uint64_t taken_at = 0;
};

// Turns jobs into finished jobs: one per run, shared by all its workers.
// Thread-safe: the key cell and the probe cell are the only mutable parts.
class Sender {
 public:
  // `engine` is borrowed for the run; `model_json` is the request's model
  // member; `probe` the run's folder check (none without a store, or in
  // replay-only mode).
  Sender(const facade::Engine& engine, std::shared_ptr<facade::State> state,
         std::string model_json, const facade::CallSettings& call,
         std::optional<store::probe::Probe> probe);
  ~Sender();

  // The job, or its two halves when the backend found it too large. Never
  // throws for a failed request: errors travel in the Done.
  std::vector<Done> send(Job job, const Cancel& stop) const;
  // One request: every step up to the split reply.
  Done one(std::string body, std::vector<Numbered> asks, const Cancel& stop) const;

 private:
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, error::Error> key(
      const Cancel& stop) const;
  [[nodiscard]] std::expected<void, error::Error> probed() const;

  struct Cells;
  const facade::Engine& engine_;
  std::shared_ptr<facade::State> state_;
  std::string model_json_;
  bool collect_attempts_;
  std::unique_ptr<Cells> cells_;
};

}  // namespace velquorin::engine::pipeline::send
