// Request posting: the gate, pacing, permit, counting and reservation steps
// around each attempt, reading the response, and the retry decision.
#include "engine/http/post.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/json.h"
#include "core/result/attempt.h"
#include "core/utf8.h"
#include "engine/cancel.h"
#include "engine/http/client.h"
#include "engine/http/retry.h"
#include "engine/limits.h"
#include "engine/usage.h"

namespace velquorin::engine::http {

namespace {

using core::result::attempt::AttemptObservation;
using core::result::attempt::AttemptOutcome;

// Added to every 2xx limit, and also the whole limit for the body of any non-2xx reply
// (BodyLimits::other).
constexpr std::uint64_t kMiB = 1'048'576;
// A 400 body longer than this is never read as the max-tokens refusal.
constexpr std::size_t kMaxTokensBodyBytes = 4096;
// Both headers are read through only_value, so a repeated header, or one with a byte outside
// visible ASCII, leaves the matching ResponseInfo field absent.
constexpr std::string_view kServiceTime = "x-envoy-upstream-service-time";
constexpr std::string_view kRequestId = "x-dolvenra-request-id";

// A null key and an empty key both become an empty view, so the rest of the function handles them
// the same way.
std::string_view key_of(const PostRequest& request) noexcept {
  return request.key ? std::string_view(*request.key) : std::string_view();
}

// Checked before any gate wait, permit or count, so a refused key sends nothing and counts no
// attempt.
std::optional<error::Error> key_refusal(const PostRequest& request) {
  if (!has_control_character(key_of(request))) return std::nullopt;
  return error::Usage{"the API key contains a control character"};
}

// Visible ASCII (0x20 to 0x7E) or tab.
bool visible(std::string_view value) noexcept {
  // The cast to unsigned char makes every byte from 0x80 up compare above 0x7E, so any non-ASCII
  // byte fails. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// A header that counts only when it occurs exactly once.
std::optional<std::string_view> only_value(const Response& r, std::string_view name) {
  const std::vector<std::string_view> values = r.values(name);
  // Two occurrences give nothing even when they are equal.
  if (values.size() != 1 || !visible(values.front())) return std::nullopt;
  return values.front();
}

// A header of which the first value counts.
std::optional<std::string_view> first_value(const Response& r, std::string_view name) {
  const std::vector<std::string_view> values = r.values(name);
  // Later values are ignored, so headers retry-after-ms 1500 and 60000 count as 1500. Only the
  // first value has to be visible.
  if (values.empty() || !visible(values.front())) return std::nullopt;
  return values.front();
}

// What one attempt's response (or its absence) means.
[[nodiscard]] std::expected<Sent, Attempt> read_outcome(std::expected<Response, error::Error> got,
                                                        const PostRequest& request,
                                                        std::uint64_t limit) {
  // No response arrived, so the info is default: status absent (observed as 0) and no honored
  // wait.
  if (!got) return std::unexpected(Attempt{{}, std::move(got.error()), std::nullopt});
  Response& r = *got;
  // Built before the status is looked at, so every response, whether it succeeded or failed,
  // reports its service time and request id.
  observation::ResponseInfo info = observation::ResponseInfo::of(
      r.status, only_value(r, kServiceTime), only_value(r, kRequestId), request);
  if (r.status >= 200 && r.status <= 299) {
    // A 2xx reply counts only when read whole within the limit. Too large is tested before broken,
    // so a reply that is both is ReplyTooLarge.
    if (r.too_large) {
      return std::unexpected(Attempt{std::move(info), error::ReplyTooLarge{limit}, std::nullopt});
    }
    if (r.broken) {
      return std::unexpected(Attempt{std::move(info), error::Transport{*r.broken}, std::nullopt});
    }
    return Sent{std::move(info), std::move(r.body)};
  }
  // Retry headers are read for every non-2xx status. Whether a retry follows is decided later,
  // from the error and from this wait.
  const std::optional<clock::Duration> honored =
      retry::honored(first_value(r, "retry-after-ms"), first_value(r, "retry-after"));
  // A truncated or broken body is never matched, because names_max_tokens expects a reply read
  // whole.
  const bool max_tokens = !r.too_large && !r.broken && names_max_tokens(r.status, r.body);
  error::Error e = max_tokens ? error::Error(error::MaxTokensExceeded{})
                              : error::Error(error::Status{r.status});
  return std::unexpected(Attempt{std::move(info), std::move(e), honored});
}

// ReplyTooLarge counts as Transport even though its status is 2xx. Every other failure,
// MaxTokensExceeded included, counts as Status.
AttemptOutcome outcome_of(const std::expected<Sent, Attempt>& outcome) noexcept {
  if (outcome) return AttemptOutcome::Ok;
  const error::Error& e = outcome.error().error;
  if (e.get<error::Transport>() != nullptr || e.get<error::ReplyTooLarge>() != nullptr) {
    return AttemptOutcome::Transport;
  }
  return AttemptOutcome::Status;
}

// Saturates instead of overflowing; for example 1 s, 2 s, 4 s, and so on up to the largest
// Duration.
clock::Duration doubled(clock::Duration d) noexcept { return clock::saturating_add(d, d); }

}  // namespace

bool names_max_tokens(std::uint16_t status, std::string_view body) {
  if (status != 400) return false;
  // Size and UTF-8 are checked before parsing, so at most 4096 bytes ever reach the JSON parser.
  // Whitespace around the object and extra members still match.
  if (body.size() > kMaxTokensBodyBytes || !core::utf8::is_valid(body)) return false;
  auto doc = core::json::Json::parse(body);
  if (!doc || !doc->is_object()) return false;
  const core::json::Json* detail = doc->member("detail");
  if (detail == nullptr || !detail->is_object()) return false;
  const core::json::Json* type = detail->member("error_type");
  return type != nullptr && type->is_string() && type->as_string() == "max_tokens_exceeded";
}

std::uint64_t reply_limit(std::uint64_t body_bytes) noexcept {
  // For a 100-byte body: 100 × 8 = 800, and 800 + 1,048,576 = 1,049,376. Overflow in either step,
  // as for max/4 × 8, gives the maximum.
  std::uint64_t eight = 0;
  std::uint64_t limit = 0;
  if (__builtin_mul_overflow(body_bytes, std::uint64_t{8}, &eight) ||
      __builtin_add_overflow(eight, kMiB, &limit)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit;
}

std::expected<HttpAnswer, error::Error> post_with_limits(const Client& client,
                                                         const PostRequest& request,
                                                         const Cancel& cancel,
                                                         usage::Counters& counters,
                                                         std::atomic<std::uint64_t>& attempts,
                                                         limits::Limits& limits) {
  // Repeated here because post_with_limits is also called directly, without
  // post_with_reservation_check.
  if (auto refused = key_refusal(request)) return std::unexpected(std::move(*refused));
  const std::string_view key = key_of(request);
  // Every wait takes the stop token alone; the request path's counters,
  // budgets and observer are in the call context.
  const StopToken& stop = cancel.token();
  const CallContext& call = cancel.context();
  const clock::Clock& clock = stop.clock();
  const clock::Duration timeout = client.timeout();
  // Bounds each gate wait, and is the longest honored wait that still allows a retry. With a 30 s
  // timeout, a Retry-After of 120 s exceeds it, so the request fails at once.
  const clock::Duration cap = std::min<clock::Duration>(timeout, std::chrono::seconds(60));
  const std::uint64_t limit = reply_limit(request.body.size());
  clock::Duration base = request.base;
  std::uint32_t retries = 0;
  // Absent on the first attempt; afterwards it holds the status that caused the retry, and it is
  // passed to reserve_send.
  std::optional<std::uint16_t> retry_status;

  while (true) {
    // Gate, pacing and a width permit; a gate closed again while the permit
    // was awaited sends the request back to the gate with its first gate
    // deadline.
    const clock::Instant gate_deadline =
        clock::checked_add(clock.now(), cap).value_or(clock::Instant::max());
    std::optional<limits::Permit> permit;
    while (!permit) {
      if (auto passed = limits.gates.wait(request.url, gate_deadline, cap, stop); !passed) {
        return std::unexpected(std::move(passed.error()));
      }
      if (client.pace()) {
        if (auto paced = limits.gates.pace(request.url, *client.pace(), stop); !paced) {
          return std::unexpected(std::move(paced.error()));
        }
      }
      auto acquired = limits.widths.acquire(stop);
      if (!acquired) return std::unexpected(std::move(acquired.error()));
      // If the gate closed again while the permit was awaited, the acquired permit is not kept and
      // the loop returns to the gate.
      if (!limits.gates.closed_again(request.url, gate_deadline)) permit.emplace(std::move(*acquired));
    }

    if (auto go = stop.stop_or_remaining(); !go) return std::unexpected(std::move(go.error()));
    struct Go {
      clock::Duration attempt_timeout;
      bool deadline_nearer;
      send_budget::SendReservations reservation;
    };
    // Runs under the counters' lock: tests and reservations only, no wait.
    auto go = counters.count_attempt(retries > 0, [&]() -> std::expected<Go, error::Error> {
      // Remaining time is checked both before and after reserve_send, so a stop that arrives
      // during the reservation returns before commit.
      auto time_left = stop.remaining_without_check();
      if (!time_left) return std::unexpected(std::move(time_left.error()));
      auto reservation = call.reserve_send(retry_status, request.body.size());
      if (!reservation) return std::unexpected(std::move(reservation.error()));
      if (auto still = stop.remaining_without_check(); !still) {
        return std::unexpected(std::move(still.error()));
      }
      // time_left holds an optional duration; when it is absent there is no deadline. With a 20 s
      // timeout and 300 ms left, the attempt gets 300 ms and deadline_nearer is true.
      return Go{.attempt_timeout = *time_left ? std::min(timeout, **time_left) : timeout,
                .deadline_nearer = time_left->has_value() && **time_left <= timeout,
                .reservation = std::move(*reservation)};
    });
    if (!go) return std::unexpected(std::move(go.error()));
    // Committed only once the whole lambda has succeeded, outside the counters' lock.
    go->reservation.commit();
    const clock::Duration attempt_timeout = go->attempt_timeout;
    const bool deadline_nearer = go->deadline_nearer;
    call.mark_sent();
    if (call.call_facts()) call.call_facts()->sent();
    // Observation needs both an observer and a request digest. Ordinals then come from the call
    // context, counting 1, 2, 3 across retries.
    const bool observing = call.observer() && call.request_digest();
    const std::uint64_t ordinal = observing ? call.next_attempt() : 0;
    attempts.fetch_add(1);
    // Counts the attempt in flight only around the post itself, not around the back-off or the
    // observer.
    stop.in_flight().fetch_add(1);
    const clock::Instant started = clock.now();

    const Request wire{.url = request.url,
                       .body = request.body,
                       .key = key,
                       .timeout = attempt_timeout,
                       .limits = BodyLimits{.success = limit, .other = kMiB}};
    std::expected<Sent, Attempt> outcome = read_outcome(client.post(wire), request, limit);

    const std::uint64_t wall_ms =
        core::result::attempt::wall_ms_of(clock::until(started, clock.now()));
    stop.in_flight().fetch_sub(1);

    if (!outcome) {
      const Attempt& failed = outcome.error();
      // A retryable failure closes the endpoint's gate while the permit is still held, even when
      // no retry will follow. Only a Status with an honored wait leaves a Retry-After record: a
      // 429 with retry-after-ms 1500 records 429, while a bare 503 waits from base with no record.
      if (failed.error.retryable()) {
        const clock::Duration wait =
            retry::bounded_wait(failed.honored, base, timeout, retry::draw());
        const auto* status = failed.error.get<error::Status>();
        const std::optional<std::uint16_t> record =
            status != nullptr && failed.honored ? std::optional(status->status) : std::nullopt;
        // The permit is always set here, because the inner loop exits only once one is held.
        permit->release_closing(limits.gates, request.url, wait, record);
      }
    }
    permit.reset();
    // Only now: the observer may wait (for room in the consumer's channel),
    // and a process-wide width permit must not wait with it.
    if (observing) {
      const observation::ResponseInfo& info = outcome ? outcome->info : outcome.error().info;
      const AttemptObservation seen{.ordinal = ordinal,
                                    .request_sha256 = *call.request_digest(),
                                    .wall_ms = wall_ms,
                                    .outcome = outcome_of(outcome),
                                    .status = info.status.value_or(0),
                                    .server_ms = info.server_ms,
                                    .request_id = info.request_id};
      (*call.observer())(seen);
    }
    if (outcome) return HttpAnswer{std::move(outcome->body)};

    Attempt failed = std::move(outcome.error());
    const auto* transport = failed.error.get<error::Transport>();
    // The transfer timed out on the call's remaining time, not on the client timeout, so the
    // call's deadline is reported and there is no retry.
    if (transport != nullptr && transport->kind == error::TransportKind::TimedOut &&
        deadline_nearer) {
      return std::unexpected(error::Deadline{stop.time_budget()});
    }
    // The gate closed above stays closed, so on these returns later requests to the endpoint still
    // wait at it, or fail there.
    if (retries == request.max_retries || !failed.error.retryable() ||
        (failed.honored && *failed.honored > cap)) {
      return std::unexpected(std::move(failed.error));
    }
    retry_status = failed.error.get<error::Status>()->status;
    // Doubling happens after the wait for this failure was drawn, so the first retry waits from
    // request.base and the next from twice that.
    base = doubled(base);
    ++retries;
  }
}

std::expected<HttpAnswer, error::Error> Client::post_with_reservation_check(
    const PostRequest& request, const Cancel& cancel, usage::Counters& counters,
    std::atomic<std::uint64_t>& attempts) const {
  // The key is refused before anything is waited for.
  if (auto refused = key_refusal(request)) return std::unexpected(std::move(*refused));
  // The process limits come from the stop token, and a failure to get them ends the call before
  // any gate is reached.
  auto process = limits::process_limits(cancel.token());
  if (!process) return std::unexpected(std::move(process.error()));
  return post_with_limits(*this, request, cancel, counters, attempts, **process);
}

}  // namespace velquorin::engine::http
