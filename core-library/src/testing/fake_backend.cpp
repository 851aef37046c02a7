// The fake backend launcher: process spawning, the start-up line, and the
// plain-HTTP control requests (one short HTTP/1.0 exchange per call).
#include "testing/fake_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

// Declared so that posix_spawnp hands the server this process's own environment.
extern char** environ;

namespace velquorin::test {

namespace {

using core::json::Json;
using Clock = std::chrono::steady_clock;

// Bounds the whole wait for the server's first line; the error text in start names the same 30 s,
// so change both together.
constexpr auto kStartLimit = std::chrono::seconds(30);
// Used as the send and receive time-outs of each control socket, so a stuck server makes a control
// call fail instead of blocking the test.
constexpr int kControlTimeoutSeconds = 10;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Closes the descriptor it owns.
class Socket {
 public:
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Accepts only an unsigned JSON number from 1 to 65535. A missing member, a negative or fractional
// number, 0 or 70000 all give 0, which start reads as "no port".
std::uint16_t port_member(const Json& v, std::string_view name) {
  const Json* m = v.member(name);
  if (m == nullptr || !m->is_number() ||
      m->as_number().kind() != core::json::Number::Kind::Unsigned ||
      m->as_number().as_unsigned() == 0 || m->as_number().as_unsigned() > 65535) {
    return 0;
  }
  return static_cast<std::uint16_t>(m->as_number().as_unsigned());
}

}  // namespace

std::expected<std::unique_ptr<FakeBackend>, std::string> FakeBackend::start(Options options) {
  // Plain new because the constructor is private. On any early return the backend is dropped, and
  // its destructor closes the pipe ends it holds and kills a spawned server.
  std::unique_ptr<FakeBackend> backend(new FakeBackend());
  backend->tls_ = options.tls;

  const std::string script = std::string(VELQUORIN_SOURCE_DIR) + "/tests/fake_backend/server.py";
  std::vector<std::string> args = {"python3", script};
  if (options.tls) {
    // The folder lives in the backend so it outlives the server. An empty path means mkdtemp
    // failed, which TempFolder has already reported as a test failure.
    const auto& folder = backend->folder_.emplace();
    if (folder.path().empty()) return std::unexpected("no folder for the TLS files");
    args.insert(args.end(), {"--tls", "--dir", folder.path().string()});
  }

  int in[2];
  int out[2];
  // in[1] stays open as the server's stdin for as long as the backend lives, since closing it
  // tells the server to stop. O_CLOEXEC keeps these ends out of the spawned process except as the
  // duplicated 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  backend->stdin_fd_ = in[1];
  // in[1] already belongs to the backend and is closed by its destructor, so only in[0] needs
  // closing here.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    return std::unexpected(errno_text("pipe2"));
  }
  backend->stdout_fd_ = out[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive until the spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    // posix_spawnp returns the error number instead of setting errno, hence strerror(spawned).
    return std::unexpected("posix_spawnp python3: " + std::string(std::strerror(spawned)));
  }
  backend->pid_ = pid;

  // The first line of the server's output names its ports.
  std::string line;
  // One deadline covers every read. If a read at 12 s brings half a line, the next poll waits at
  // most 18 s more.
  const auto limit = Clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return std::unexpected("the fake backend did not start within 30 s");
    pollfd p{backend->stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("poll"));
    }
    // A poll that timed out loops back, where the deadline check returns the time-out error.
    if (ready == 0) continue;
    char buffer[512];
    const ssize_t n = ::read(backend->stdout_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("read"));
    }
    // End of file before a newline means the server exited; whatever partial line arrived goes
    // into the error.
    if (n == 0) return std::unexpected("the fake backend ended before naming its port: " + line);
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Anything after the first newline is later output and is dropped unparsed.
  line.resize(line.find('\n'));
  auto start_line = Json::parse(line);
  if (!start_line || !start_line->is_object()) {
    return std::unexpected("the fake backend's first line is not a JSON object: " + line);
  }
  backend->port_ = port_member(*start_line, "port");
  backend->control_port_ = port_member(*start_line, "control_port");
  if (backend->port_ == 0 || backend->control_port_ == 0) {
    return std::unexpected("the fake backend's first line names no ports: " + line);
  }
  // ca_bundle is optional without tls and required with it.
  if (const Json* ca = start_line->member("ca_bundle"); ca != nullptr && ca->is_string()) {
    backend->ca_bundle_ = ca->as_string();
  }
  if (options.tls && backend->ca_bundle_.empty()) {
    return std::unexpected("the fake backend named no CA bundle: " + line);
  }
  return backend;
}

FakeBackend::~FakeBackend() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // SIGKILL follows the closing of stdin at once, and waitpid is retried on EINTR so that the
  // child is always reaped before stdout closes.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string FakeBackend::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeBackend::endpoint() const { return origin() + "/v1/vantoline"; }

std::expected<std::string, std::string> FakeBackend::control(std::string_view method,
                                                             std::string_view path,
                                                             std::string_view body) {
  // Each call uses a new connection. The request is HTTP/1.0, so the server closes after its
  // reply, and that close ends the receive loop.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::unexpected(errno_text("socket"));
  timeval tv{kControlTimeoutSeconds, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(control_port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_text("connect to the fake backend's control port"));
  }
  // Content-Length is always sent, as 0 for the empty bodies of reset and log.
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that would
    // kill the test binary. A partial send resumes at `sent`.
    const ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("send to the fake backend's control port"));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  for (;;) {
    char buffer[16384];
    const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("receive from the fake backend's control port"));
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos || !reply.starts_with("HTTP/1.0 ")) {
    return std::unexpected("the fake backend's control reply is not HTTP: " + reply);
  }
  // "HTTP/1.0 " is 9 characters long, so the status code sits at offsets 9 to 11; "HTTP/1.0 404
  // Not Found" is refused, and only 200 passes.
  if (reply.compare(9, 3, "200") != 0) {
    return std::unexpected("the fake backend's control port refused: " + reply);
  }
  // The reply body is everything after the blank line; the +4 skips "\r\n\r\n".
  return reply.substr(head_end + 4);
}

// script, table and reset keep only the status and throw the reply body away.
std::expected<void, std::string> FakeBackend::script(std::string_view steps_json) {
  auto r = control("POST", "/script", steps_json);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> FakeBackend::table(std::string_view table_json) {
  auto r = control("POST", "/table", table_json);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> FakeBackend::reset() {
  auto r = control("POST", "/reset", "");
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<Json, std::string> FakeBackend::log() {
  auto r = control("GET", "/log", "");
  if (!r) return std::unexpected(r.error());
  // The body must parse as JSON, but its shape is not checked here.
  auto v = Json::parse(*r);
  if (!v) return std::unexpected("the fake backend's log is not JSON: " + *r);
  return std::move(*v);
}

}  // namespace velquorin::test
