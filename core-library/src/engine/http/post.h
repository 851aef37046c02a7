// Posting one packed request to the backend: the one path every request
// attempt takes to the network. Each attempt passes, in this order, the
// endpoint's back-off gate, its pacing slot, a width permit, the usage
// counters' preparation and the send-budget reservation, and only then goes
// out; a retryable status closes the endpoint's gate for the back-off wait
// and is tried again while the retry policy allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/clock.h"
#include "engine/error.h"
#include "engine/http/observation.h"

namespace velquorin::engine {
class Cancel;
namespace limits {
struct Limits;
}
namespace usage {
class Counters;
}
}  // namespace velquorin::engine

namespace velquorin::engine::http {

class Client;

// The API key, shared by every request of an engine; may be empty.
using Key = std::string;

// One request to post, borrowed for the whole call.
struct PostRequest {
  // The back-off base of the first retry; doubles after each retry.
  clock::Duration base{};
  // The endpoint; also the key of its back-off gate and pacing slot.
  std::string_view url;
  // The request body, JSON.
  std::string_view body;
  // Null means no key.
  std::shared_ptr<const Key> key;
  // Retries allowed after the first attempt.
  std::uint32_t max_retries = 0;
};

// The reply body of a successful attempt.
struct HttpAnswer {
  std::string body;
};

// An attempt that got a 2xx reply within its limit.
struct Sent {
  observation::ResponseInfo info;
  std::string body;
};

// An attempt that failed, with the wait its response named (retry headers).
struct Attempt {
  observation::ResponseInfo info;
  error::Error error;
  std::optional<clock::Duration> honored;
};

// Whether a reply that was read whole refuses the request as too large for
// the model: status 400 with a body of at most 4096 bytes that is UTF-8 and
// a JSON object whose member `detail` is an object whose member
// `error_type` is the string "max_tokens_exceeded". Such a reply is
// error::MaxTokensExceeded, every other failed status error::Status.
bool names_max_tokens(std::uint16_t status, std::string_view body);

// The most a 2xx reply to a body of `body_bytes` may hold: 8 bytes per body
// byte plus 1 MiB, saturating.
std::uint64_t reply_limit(std::uint64_t body_bytes) noexcept;

// Client::post_with_reservation_check with the limits given instead of the
// process's (the process's limits are what the engine uses; a test passes
// limits of its own, on its own clock). `limits` must outlive the call.
[[nodiscard]] std::expected<HttpAnswer, error::Error> post_with_limits(
    const Client& client, const PostRequest& request, const Cancel& cancel,
    usage::Counters& counters, std::atomic<std::uint64_t>& attempts, limits::Limits& limits);

}  // namespace velquorin::engine::http
