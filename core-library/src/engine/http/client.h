// The engine's HTTP agent: one pool of kept-alive HTTP/1.1 connections per
// engine state, shared by all the threads that post for that engine, with
// the engine's time-out, proxy rule and TLS trust roots fixed when it is
// built. It sends one POST at a time per calling thread and hands back the
// status, headers and body as they came; retry policy, gates and budgets
// belong to its callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_shape.h"
#include "engine/error.h"

namespace velquorin::engine {
class Cancel;
namespace usage {
class Counters;
}
}  // namespace velquorin::engine

namespace velquorin::engine::http {

struct PostRequest;
struct HttpAnswer;

// Why PEM text could not become trust roots. Its one kind is a fixed
// sentence, so the error holds only its kind.
struct [[nodiscard]] RootsError {
  enum class Kind : std::uint8_t { Malformed };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (http::message of the kind).
  std::string message() const;
  friend bool operator==(const RootsError&, const RootsError&) = default;
};
static_assert(core::error_shape::ModuleError<RootsError>);

std::string_view message(RootsError::Kind kind) noexcept;

// TLS trust roots that replace the built-in list: the certificates of a PEM
// bundle, held shared (copies are cheap and share the certificates).
class Roots {
 public:
  // Decodes every certificate block of `pem` (a bundle that roots::read has
  // checked) and refuses the text when a block does not decode or when the
  // number of certificates differs from `count`.
  [[nodiscard]] static std::expected<Roots, RootsError> decode(std::string_view pem,
                                                               std::uint32_t count);

  // The number of certificates.
  std::uint32_t count() const noexcept { return count_; }
  // The certificates as PEM text, each written anew from its decoded form.
  std::string_view pem() const noexcept { return *pem_; }

 private:
  Roots(std::shared_ptr<const std::string> pem, std::uint32_t count)
      : pem_(std::move(pem)), count_(count) {}
  std::shared_ptr<const std::string> pem_;
  std::uint32_t count_;
};

// The built-in trust roots: the PEM bundle of public root certificates that
// was compiled into the library. Static; used whenever an engine has no
// Roots of its own.
std::string_view builtin_roots() noexcept;

// One response header line as received: the name as the server spelled it,
// the value without the white space around it.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// How many body bytes are read, by the kind of status.
struct BodyLimits {
  // For a status from 200 to 299.
  std::uint64_t success = 0;
  // For every other status.
  std::uint64_t other = 0;
};

// One POST to send. Everything is borrowed for the duration of the call.
struct Request {
  std::string_view url;
  std::string_view body;
  // Sent as "authorization: Bearer <key>" when not empty.
  std::string_view key;
  // The total time-out of this request (connecting, sending and receiving);
  // absent: the client's engine time-out.
  std::optional<std::chrono::nanoseconds> timeout;
  BodyLimits limits;
};

// A response that arrived: its status line and headers were read whole.
struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  // The body as far as it was read: whole, or cut at its limit or where the
  // connection failed.
  std::string body;
  // The body had more bytes than its limit allowed; `body` holds none of
  // them beyond the limit and reading stopped there.
  bool too_large = false;
  // The transport failed while the body was read (time-out, closed
  // connection, ...); `body` holds what came before.
  std::optional<error::TransportKind> broken;

  // The values of every header named `name` (ASCII case-insensitive), in
  // the order received; they point into this response.
  std::vector<std::string_view> values(std::string_view name) const;
};

// The HTTP agent of one engine state.
//
// Thread safety: post() may be called from any number of threads at once;
// the connection pool and the idle request handles are shared and
// internally locked. set_pace() is for the thread that builds the state,
// before the client is shared.
//
// Fork: a child process must not use its parent's client (the connections
// and TLS sessions belong to the parent): post() refuses it there with a
// Defect, and destroying it there leaves the parent's connections alone.
// Whether an API key holds a character below U+0020 or from U+007F to
// U+009F (in UTF-8: a byte below 0x20, 0x7F, or 0xC2 followed by 0x80 to
// 0x9F). Such a key is never sent: the key becomes a header line, which a
// control character could end and smuggle another header in. The one rule
// for every place that checks a key.
bool has_control_character(std::string_view key) noexcept;

class Client {
 public:
  // Builds the agent, starting the HTTP library on first use in the process.
  //   timeout     the engine time-out: the total time-out of every request
  //               that names none of its own;
  //   keep_proxy  whether the proxy taken from the standard environment
  //               variables stays in force (true exactly for an "https://"
  //               backend); when false every request goes direct;
  //   roots       certificates that replace the built-in trust roots.
  // Idle connections: at most 32 kept, each dropped after 1 s without use.
  // Redirects are never followed and every status comes back as a response.
  // The trust roots (`roots`, else the built-in list) are parsed here, once;
  // they are exactly what every TLS connection trusts, to the backend and to
  // an HTTPS proxy alike. Never fails: a client that cannot keep these
  // promises (libcurl without the linked OpenSSL, roots that do not load)
  // refuses every request with a Defect instead.
  static Client with_roots(std::chrono::nanoseconds timeout, bool keep_proxy,
                           std::optional<Roots> roots);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  std::chrono::nanoseconds timeout() const noexcept { return timeout_; }
  bool keeps_proxy() const noexcept;
  // The pacing interval between sends to one endpoint; absent until set.
  const std::optional<std::chrono::nanoseconds>& pace() const noexcept { return pace_; }
  void set_pace(std::optional<std::chrono::nanoseconds> pace) noexcept { pace_ = pace; }

  // POSTs `request.body` to `request.url` with "content-type:
  // application/json" over HTTP/1.1, reusing a kept-alive connection when
  // one is idle. Blocks until the response is read, the time-out passes or
  // the transport fails.
  //
  // A response (any status) is returned with its headers and with its body
  // read up to the limit for its status; see Response for a body that was
  // not read whole. A Transport error means that no response arrived. An
  // address or a key that cannot be sent as it is (a byte outside visible
  // ASCII in the address; a control character in the key; a scheme other
  // than http or https) is refused as Transport Unreachable before anything
  // is sent. A Defect means that nothing was sent: the client cannot keep
  // its transport settings (see with_roots), or it was built by another
  // process (a forked child uses its own client).
  [[nodiscard]] std::expected<Response, error::Error> post(const Request& request) const;

  // Posts `request` as the engine does (see engine/http/post.h), making as
  // many attempts as its retry policy allows, against the process's limits
  // (width permits, back-off gates, pacing slots), `cancel`'s budgets and
  // stop state, and `counters`. Raises `attempts` once per attempt sent.
  // Blocking; returns within 50 ms of a stop or the call's deadline while
  // it waits. Errors: one engine error (see post_with_limits).
  [[nodiscard]] std::expected<HttpAnswer, error::Error> post_with_reservation_check(
      const PostRequest& request, const Cancel& cancel, usage::Counters& counters,
      std::atomic<std::uint64_t>& attempts) const;

 private:
  struct Agent;
  Client(std::unique_ptr<Agent> agent, std::chrono::nanoseconds timeout);
  // Drops the agent without cleaning it up when another process built it.
  void release_if_foreign() noexcept;

  std::unique_ptr<Agent> agent_;
  std::chrono::nanoseconds timeout_;
  std::optional<std::chrono::nanoseconds> pace_;
};

}  // namespace velquorin::engine::http
