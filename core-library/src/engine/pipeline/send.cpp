/*
 * Sends one packed request of questions to the backend and turns the reply into answers for a
 * Sender. Sender::send calls one() for the whole job and, when the backend reports it as too
 * large, resends it as two halves. one() sets up a private cancel handle with the engine's budget,
 * then checks the request limit, the API key, the startup counters and the store probe, in that
 * order, before posting. It then splits the reply body against the asks' questions. The key and
 * the probe outcome are computed once and kept in Cells behind their own mutexes, and the attempts
 * reported by the poster's observer are collected, ordered and deduplicated into each Done.
 */
#include "engine/pipeline/send.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/adapters/vantoline/request.h"
#include "core/pack/split.h"
#include "core/recording.h"
#include "engine/cancel.h"
#include "engine/facade.h"
#include "engine/http/client.h"
#include "engine/http/post.h"
#include "engine/store/probe.h"

namespace velquorin::engine::pipeline::send {

namespace {

// Wall-clock seconds since the epoch, or 0 when the clock reads before the epoch.
std::uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (s < 0) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(s),
                                 std::numeric_limits<std::int64_t>::max());
}

// The attempt list of one request, filled by the poster's observer.
struct Collected {
  // The observer pushes under this mutex and collected_attempts copies under it, so the list can
  // grow while it is being read.
  std::mutex mutex;
  Attempts attempts;  // guarded by mutex
};

// The request's attempts sorted by ordinal, each ordinal once; the shared
// empty list when nothing collected them.
SharedAttempts collected_attempts(Collected* collected) {
  if (collected == nullptr) return no_attempts();
  Attempts attempts;
  {
    std::lock_guard lock(collected->mutex);
    attempts = collected->attempts;
  }
  // The stable sort keeps arrival order among equal ordinals, so erase_if keeps the first
  // observation of each: ordinals 2, 1, 2 become 1, 2, with the earlier 2 kept.
  std::stable_sort(attempts.begin(), attempts.end(),
                   [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  std::unordered_set<std::uint64_t> seen;
  std::erase_if(attempts, [&](const auto& a) { return !seen.insert(a.ordinal).second; });
  return std::make_shared<const Attempts>(std::move(attempts));
}

// A Done carrying only the error and the asks, for failures that happen before anything is posted.
Done failed(error::Error e, std::vector<Numbered> asks) {
  return Done{std::unexpected(std::move(e)), std::move(asks)};
}

}  // namespace

// Every call points at the same static empty list.
SharedAttempts no_attempts() noexcept {
  static const Attempts kNone;
  // Aliasing an empty owner: copies touch no reference count.
  return SharedAttempts(SharedAttempts(), &kNone);
}

// Per-Sender state filled on first need: the cached key and the result of a probe that runs once,
// each behind its own mutex.
struct Sender::Cells {
  std::mutex key_mutex;
  std::shared_ptr<const http::Key> key;  // guarded by key_mutex
  std::mutex probe_mutex;
  bool probe_ran = false;                                 // guarded by probe_mutex
  std::optional<error::Error> probe_error;                // guarded by probe_mutex
  // Set only in the constructor and only read afterwards.
  std::optional<store::probe::Probe> probe;
};

Sender::Sender(const facade::Engine& engine, std::shared_ptr<facade::State> state,
               std::string model_json, const facade::CallSettings& call,
               std::optional<store::probe::Probe> probe)
    : engine_(engine),
      state_(std::move(state)),
      model_json_(std::move(model_json)),
      collect_attempts_(call.collect_attempts),
      cells_(std::make_unique<Cells>()) {
  cells_->probe = std::move(probe);
}

Sender::~Sender() = default;

// Returns the cached key when there is one; otherwise it checks the stop, then reads the key
// source under the lock, checking the cache again first because another thread may have filled it
// meanwhile.
std::expected<std::shared_ptr<const http::Key>, error::Error> Sender::key(
    const Cancel& stop) const {
  {
    std::lock_guard lock(cells_->key_mutex);
    if (cells_->key) return cells_->key;
  }
  // Asked with the mutex released: the host check may wait for the host's
  // lock, whose holder may be waiting for this key.
  if (auto s = stop.stop_or_remaining(); !s) return std::unexpected(std::move(s.error()));
  std::lock_guard lock(cells_->key_mutex);
  if (cells_->key) return cells_->key;
  const facade::Settings& settings = engine_.settings();
  std::expected<std::string, error::Error> got =
      settings.key_source ? (*settings.key_source)() : std::unexpected(error::Error(error::NoKey{}));
  // A missing key is accepted only for a loopback backend, where an empty key is cached; any other
  // failure is returned and not cached, so the next call tries the source again.
  if (!got) {
    if (got.error().kind() != error::Error::Kind::NoKey || !settings.backend.is_loopback()) {
      return std::unexpected(std::move(got.error()));
    }
    got = std::string();
  }
  cells_->key = std::make_shared<const http::Key>(std::move(*got));
  return cells_->key;
}

// Runs the probe at most once for all callers; a failure is kept, and each caller gets its own
// clone of it.
std::expected<void, error::Error> Sender::probed() const {
  if (!cells_->probe) return {};
  std::lock_guard lock(cells_->probe_mutex);
  if (!cells_->probe_ran) {
    auto checked = cells_->probe->check();
    if (!checked) cells_->probe_error = std::move(checked.error());
    cells_->probe_ran = true;
  }
  if (cells_->probe_error) return std::unexpected(cells_->probe_error->clone());
  return {};
}

Done Sender::one(std::string body, std::vector<Numbered> asks, const Cancel& stop) const {
  const facade::Settings& settings = engine_.settings();
  // A private handle charged to this engine's process budget.
  Cancel mine = stop.clone();
  CallContext& call = mine.context();
  // Without send_budget the budget is cleared, so the clone carries none over from the caller's
  // handle.
  if (settings.send_budget) {
    call.set_process_budget(ProcessBudget{settings.send_budget->total_requests,
                                          settings.send_budget->estimated_admission,
                                          settings.send_budget->estimated_limit, state_->budget});
  } else {
    call.set_process_budget(std::nullopt);
  }
  // A request limit of 0 can only fail: fail before the key is read.
  if (call.zero_request_limit()) {
    auto reserved = call.reserve_send(std::nullopt, body.size());
    if (!reserved) return failed(std::move(reserved.error()), std::move(asks));
  }
  // Each check from here to the probe returns a Done holding only its error and the asks.
  auto key = this->key(stop);
  if (!key) return failed(std::move(key.error()), std::move(asks));
  if (http::has_control_character(**key)) {
    return failed(error::Usage{"the API key contains a control character"}, std::move(asks));
  }
  if (auto ok = state_->counters->check_startup(); !ok) {
    return failed(std::move(ok.error()), std::move(asks));
  }
  if (auto ok = probed(); !ok) return failed(std::move(ok.error()), std::move(asks));

  const std::string& url = settings.backend.url.text();
  // The attempt list and the body's digest cost nothing unless an observer
  // reads them: the call's own, or the collector that collect_attempts adds.
  std::shared_ptr<Collected> collected;
  if (collect_attempts_) {
    collected = std::make_shared<Collected>();
    call.set_observer(std::make_shared<const AttemptObserver>(
        [collected](const core::result::attempt::AttemptObservation& o) {
          std::lock_guard lock(collected->mutex);
          collected->attempts.push_back(o);
        }));
  }
  if (call.observer()) {
    call.set_request_digest(
        std::make_shared<const std::string>(core::recording::Exchange{url, body}.digest()));
  }

  // The poster counts the attempts it sent here; the count goes into the Done even when the post
  // fails.
  std::atomic<std::uint64_t> sent = 0;
  const http::PostRequest request{settings.backoff_base, url, body,
                                  std::move(*key),
                                  settings.max_retries};
  auto posted = state_->client.post_with_reservation_check(request, mine, *state_->counters, sent);
  // Taken after the post returns.
  const std::uint64_t taken_at = seconds_now();

  std::expected<core::pack::split::Split, error::Error> result =
      std::unexpected(error::Error(error::Defect{"a request was not answered"}));
  if (posted) {
    // The questions are in ask order, so the split's answers line up with the asks by position.
    std::vector<const core::question::Question*> questions;
    questions.reserve(asks.size());
    for (const Numbered& a : asks) questions.push_back(a.first.question.get());
    auto split = core::pack::split::split(questions, posted->body);
    // Usage is counted whether or not the split succeeds, since a refused reply still reports
    // usage; the model is recorded only for a good split.
    const auto& usage = split ? split->usage : split.error().usage;
    state_->counters->live_reply(usage);
    if (const auto& facts = call.call_facts()) facts->live_reply(usage);
    if (split) {
      state_->counters->answered_by(split->model);
      if (const auto& facts = call.call_facts()) facts->answered_by(split->model);
      result = std::move(*split);
    } else {
      // A reply that cannot be split becomes a RefusedReply error.
      result = std::unexpected(error::Error(error::RefusedReply{std::move(split.error().error)}));
    }
  } else {
    result = std::unexpected(std::move(posted.error()));
  }

  return Done{std::move(result), std::move(asks), collected_attempts(collected.get()), sent.load(),
              taken_at};
}

std::vector<Done> Sender::send(Job job, const Cancel& stop) const {
  Done whole = one(std::move(job.body), std::move(job.asks), stop);
  // Too large means a MaxTokensExceeded error or an HTTP 413 status.
  const bool too_large =
      !whole.result && (whole.result.error().kind() == error::Error::Kind::MaxTokensExceeded ||
                        (whole.result.error().get<error::Status>() &&
                         whole.result.error().get<error::Status>()->status == 413));
  std::vector<Done> out;
  // Any other outcome, or a too-large request with a single ask that cannot be halved, returns the
  // one Done.
  if (!too_large || whole.asks.size() < 2) {
    out.push_back(std::move(whole));
    return out;
  }
  std::vector<Numbered> asks = std::move(whole.asks);
  // The first half is the larger one.
  const std::size_t second = asks.size() / 2;
  // For 5 asks, second = 2 and first = 3.
  const std::size_t first = asks.size() - second;
  std::vector<Numbered> halves[2] = {
      std::vector<Numbered>(asks.begin(), asks.begin() + static_cast<std::ptrdiff_t>(first)),
      std::vector<Numbered>(asks.begin() + static_cast<std::ptrdiff_t>(first), asks.end())};
  // Each half is sent once through one() and is not split again, so send returns at most two
  // Dones.
  for (int h = 0; h < 2; ++h) {
    std::optional<error::Error> outcome;
    // If the first half failed, the second half fails with a clone of that error without being
    // sent; a fired stop fails a half with the cancellation instead.
    if (h == 1 && !out[0].result) outcome = out[0].result.error().clone();
    if (auto s = stop.stop_or_remaining(); !s) outcome = std::move(s.error());
    Done half;
    if (outcome) {
      half = failed(std::move(*outcome), std::move(halves[h]));
    } else {
      // Each half gets its own body, joined from the job's state text, the model JSON and the
      // half's question texts.
      std::string body = core::adapters::vantoline::request::join(
          job.state->text(), model_json_, halves[h],
          [](const Numbered& a) -> const std::string& { return *a.first.text; });
      half = one(std::move(body), std::move(halves[h]), stop);
    }
    // Each half's attempts begin with the attempts of the whole request.
    Attempts attempts = *whole.attempts;
    attempts.insert(attempts.end(), half.attempts->begin(), half.attempts->end());
    half.attempts = std::make_shared<const Attempts>(std::move(attempts));
    // The whole request's sent count is added to the first half only, so summing the halves counts
    // it once.
    if (h == 0) half.attempts_sent += whole.attempts_sent;
    out.push_back(std::move(half));
  }
  return out;
}

}  // namespace velquorin::engine::pipeline::send
