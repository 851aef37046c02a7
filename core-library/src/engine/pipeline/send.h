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

namespace velquorin::engine::pipeline::send {

// One ask with the record number of the input it belongs to.
using Numbered = std::pair<core::pack::Ask, std::size_t>;

using Attempts = std::vector<core::result::attempt::AttemptObservation>;
using SharedAttempts = std::shared_ptr<const Attempts>;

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
  SharedAttempts attempts = std::make_shared<const Attempts>();
  // Attempts of this request actually posted.
  std::uint64_t attempts_sent = 0;
  // Whole seconds since the Unix epoch when the post ended; 0 when unsent.
  std::uint64_t taken_at = 0;
};

}  // namespace velquorin::engine::pipeline::send
