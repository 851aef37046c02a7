// The loopback responder that the transport benchmarks post to: started
// once per benchmark process (velquorin_bench_responder, a process of its
// own) and stopped when the process exits, with the trust material that
// reaches it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/http/client.h"

namespace velquorin::bench {

// A request body of about 1 KiB, as the engine sends them.
extern const std::string_view kRequestBody;
// The length of every reply body the responder sends.
inline constexpr std::size_t kReplyBytes = 2048;

class Loopback {
 public:
  // The running responder; starts it at the first call and aborts the
  // process when it cannot (a benchmark without its server measures
  // nothing).
  static const Loopback& get();

  // "http://127.0.0.1:PORT" + path, or the https port's.
  std::string url(bool https, std::string_view path) const;

  // The responder's self-signed certificate, its own and only root.
  std::string cert_file;
  // The built-in roots with that certificate added.
  std::string bundle_file;
  std::optional<engine::http::Roots> roots_one;
  std::optional<engine::http::Roots> roots_builtin;

  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  ~Loopback();

 private:
  Loopback() = default;
  pid_t pid_ = -1;
  int to_child_ = -1;  // closing it stops the responder
  std::string folder_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
};

}  // namespace velquorin::bench
