// Reading a response's service time and request id.
#include "engine/http/observation.h"

#include "core/ascii.h"
#include "engine/http/post.h"

namespace velquorin::engine::http::observation {

namespace {

// Accepts an ASCII letter or digit, or one of '-', '.' and '_'. Any other byte, including a space
// or a byte at 0x80 or above, keeps the id from being shown.
bool id_character(char c) noexcept {
  return core::ascii::is_alnum(c) || c == '-' || c == '.' || c == '_';
}

// The key test runs only for a non-empty key, because an empty view would be found in every id.
// For example, with a body holding "Is it positive?", the id "positive" is refused because it
// occurs in the body.
bool shows_nothing_sent(std::string_view id, const PostRequest& request) noexcept {
  const std::string_view key = request.key ? std::string_view(*request.key) : std::string_view();
  if (!key.empty() && id.find(key) != std::string_view::npos) return false;
  return request.url.find(id) == std::string_view::npos &&
         request.body.find(id) == std::string_view::npos;
}

}  // namespace

ResponseInfo ResponseInfo::of(std::uint16_t status, std::optional<std::string_view> service_time,
                              std::optional<std::string_view> request_id,
                              const PostRequest& request) {
  ResponseInfo info;
  info.status = status;
  // server_ms stays absent when parse_u64 yields nothing, for example for "" or for
  // "18446744073709551616", which is one past the 64-bit maximum.
  if (service_time) info.server_ms = core::ascii::parse_u64(*service_time);
  // The length test comes first, so the character loop and the three substring searches each scan
  // at most 128 characters.
  if (request_id && !request_id->empty() && request_id->size() <= 128) {
    bool plain = true;
    // The loop does not stop early. Once one character fails, plain stays false for the rest.
    for (char c : *request_id) plain = plain && id_character(c);
    if (plain && shows_nothing_sent(*request_id, request)) info.request_id = std::string(*request_id);
  }
  return info;
}

}  // namespace velquorin::engine::http::observation
