// The loopback responder that the transport benchmarks post to: started
// once per benchmark process (velquorin_bench_responder, a process of its
// own) and stopped when the process exits, with the trust material that
// reaches it.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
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

// The process's CPU time per request (the responder runs in a process of
// its own), measured by the first thread around the timed loop, whose start
// and end every thread passes together; reported as cpu_us_per_req.
class CpuPerRequest {
 public:
  explicit CpuPerRequest(const benchmark::State& state)
      : first_(state.thread_index() == 0), start_(first_ ? now() : 0) {}
  void report(benchmark::State& state) const {
    if (!first_ || state.iterations() == 0) return;
    const double requests = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us_per_req"] = (now() - start_) / requests;
  }

 private:
  static double now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }
  bool first_;
  double start_;
};

}  // namespace velquorin::bench
