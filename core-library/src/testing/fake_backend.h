// A fake "vantoline" backend for the tests: starts tests/fake_backend/server.py
// on 127.0.0.1 with a port of the system's choosing, scripts its answers and
// reads what it received. See tests/fake_backend/README.md for the script
// steps and the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "testing/temp_folder.h"

namespace velquorin::test {

// One running server process. The destructor kills the process and waits for
// it, and removes the folder of its TLS files, so a test that holds one never
// leaves a server behind. Not thread-safe; one test thread drives it (the
// server itself serves any number of client threads).
class FakeBackend {
 public:
  struct Options {
    // Serve HTTPS with a throwaway CA made for this server (see ca_bundle()).
    bool tls = false;
  };

  // Spawns `python3 tests/fake_backend/server.py` and waits (at most 30 s) for
  // the line that names its ports. The error text says what went wrong.
  [[nodiscard]] static std::expected<std::unique_ptr<FakeBackend>, std::string> start(
      Options options);
  [[nodiscard]] static std::expected<std::unique_ptr<FakeBackend>, std::string> start() {
    return start(Options{});
  }

  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  ~FakeBackend();

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no final slash.
  std::string origin() const;
  // The endpoint the engine posts to: origin() + "/v1/vantoline".
  std::string endpoint() const;
  // The PEM file of the server's CA (with tls), for VELQUORIN_CA_BUNDLE;
  // empty without tls.
  const std::string& ca_bundle() const noexcept { return ca_bundle_; }

  // Appends steps (a JSON list of objects) to the server's script; each
  // request to the backend port takes the next step, or is answered by
  // default once the script is used up.
  [[nodiscard]] std::expected<void, std::string> script(std::string_view steps_json);
  // Replaces the answer table (a JSON object), which answers questions by
  // their content: recognition boundary questions by the wrapped token,
  // kind questions by the wrapped words, yes/no and choice questions by a
  // text they hold, and failed questions (see tests/fake_backend/README.md).
  [[nodiscard]] std::expected<void, std::string> table(std::string_view table_json);
  // Empties the script, the table and the log (and the connection count).
  [[nodiscard]] std::expected<void, std::string> reset();
  // {"connections": n, "requests": [...]}: every request received so far and
  // the number of connections accepted on the backend port.
  [[nodiscard]] std::expected<core::json::Json, std::string> log();

 private:
  FakeBackend() = default;
  [[nodiscard]] std::expected<std::string, std::string> control(std::string_view method,
                                                                std::string_view path,
                                                                std::string_view body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // closing it tells the server to stop
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  bool tls_ = false;
  // The TLS files; removed after the server has been stopped (members are
  // destroyed after the destructor's body).
  std::optional<TempFolder> folder_;
  std::string ca_bundle_;
};

}  // namespace velquorin::test
