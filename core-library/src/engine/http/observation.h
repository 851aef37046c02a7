// What one backend response tells about itself for the attempt
// observations: the service time it reports, its request id when that id is
// safe to show, and its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquorin::engine::http {
struct PostRequest;
}

namespace velquorin::engine::http::observation {

struct ResponseInfo {
  // The service time the backend reports, in milliseconds.
  std::optional<std::uint64_t> server_ms;
  // The backend's request id, only when it passed the checks of of().
  std::optional<std::string> request_id;
  // Absent when no response arrived.
  std::optional<std::uint16_t> status;

  // The info of a response with `status`, whose "x-envoy-upstream-service-
  // time" was `service_time` and whose "x-dolvenra-request-id" was
  // `request_id` (each when it occurred exactly once as visible ASCII):
  // server_ms when the time is one or more ASCII digits that fit in 64
  // bits; request_id when it has 1 to 128 characters, each an ASCII letter,
  // digit, "-", "." or "_", and neither holds the request's key nor occurs in
  // its url or body (so that an id echoing what was sent never shows it).
  static ResponseInfo of(std::uint16_t status, std::optional<std::string_view> service_time,
                         std::optional<std::string_view> request_id, const PostRequest& request);

  friend bool operator==(const ResponseInfo&, const ResponseInfo&) = default;
};

}  // namespace velquorin::engine::http::observation
