// Starting and stopping the benchmarks' loopback responder.
#include "bench/loopback.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/roots.h"

// posix_spawn hands the responder this environment, which by then has lost the proxy variables
// unset in get().
extern char** environ;

namespace velquorin::bench {

namespace {

// The body holds one shared state text and six questions, q0 to q5. Each is the same noul question
// with true and false criteria, so its size stays fixed from run to run.
std::string json_request_body() {
  std::string body =
      R"({"state":"The battery lasts two days and the screen is sharp, but the camera )"
      R"(struggles in low light and the case scratches easily.","model":"zil-1.13.0",)"
      R"("questions":{)";
  for (int i = 0; i < 6; ++i) {
    if (i > 0) body += ',';
    body += R"("q)" + std::to_string(i) +
            R"(":{"type":"noul","instructions":"Does the review praise the product's )"
            R"(battery life and screen quality?","criteria":{"true":"praise","false":"complaint"}})";
  }
  body += "}}";
  return body;
}

// kRequestBody views this string. Both are defined in this one file with this one first, so the
// string exists before the view is made from it.
const std::string kBodyText = json_request_body();

// get() has no failure path, so any fault while starting the responder ends the process.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loopback responder: %s\n", what.c_str());
  std::abort();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The PEM blocks are counted first and then decoded with that count. Either step failing aborts,
// so every Roots it returns holds the whole bundle.
engine::http::Roots roots_from(const std::string& pem) {
  auto count = engine::roots::count_blocks(pem);
  if (!count) die("the trust bundle does not scan");
  auto roots = engine::http::Roots::decode(pem, *count);
  if (!roots) die("the trust bundle does not decode");
  return *roots;
}

}  // namespace

const std::string_view kRequestBody = kBodyText;

const Loopback& Loopback::get() {
  // A function-local static starts the responder once, even when many benchmark threads call get()
  // at the same time.
  static Loopback* const started = [] {
    // No proxy of the machine's may stand between the clients and the
    // responder.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    auto* lb = new Loopback();
    // mkdtemp fills in the XXXXXX in place, so folder then holds the real name, which is passed to
    // the responder as its one argument.
    char folder[] = "/tmp/velquorin-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) die("no temporary folder");
    lb->folder_ = folder;
    int in[2];
    int out[2];
    // With close-on-exec on all four ends, the child keeps only the two ends that dup2 copies onto
    // its stdin and stdout.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(VELQUORIN_BENCH_RESPONDER), folder, nullptr};
    if (posix_spawn(&lb->pid_, VELQUORIN_BENCH_RESPONDER, &actions, nullptr, argv, environ) != 0) {
      die("cannot start " VELQUORIN_BENCH_RESPONDER);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent now holds the only write end of the responder's stdin. Closing it in the
    // destructor is what ends the responder.
    lb->to_child_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    unsigned http = 0;
    unsigned https = 0;
    // The first line must hold two numbers. For example, "40123 40124" gives http port 40123 and
    // https port 40124. An end of input before the line, or any other text, aborts with what was
    // read.
    if (std::sscanf(line.c_str(), "%u %u", &http, &https) != 2) die("no ports: " + line);
    lb->http_port_ = static_cast<std::uint16_t>(http);
    lb->https_port_ = static_cast<std::uint16_t>(https);
    lb->cert_file = lb->folder_ + "/cert.pem";
    const std::string cert = read_file(lb->cert_file);
    // The newline keeps the last built-in block from running into the certificate's first line.
    const std::string bundle = std::string(engine::http::builtin_roots()) + "\n" + cert;
    lb->bundle_file = lb->folder_ + "/bundle.pem";
    std::ofstream(lb->bundle_file, std::ios::binary) << bundle;
    lb->roots_one = roots_from(cert);
    lb->roots_builtin = roots_from(bundle);
    // This static's destructor runs at process exit and deletes the Loopback, which stops the
    // responder and removes the folder.
    static struct Stop {
      Loopback* lb;
      ~Stop() { delete lb; }
    } stop{lb};
    return lb;
  }();
  return *started;
}

// The write end is closed first so that the responder sees the end of its input and exits. Only
// then does waitpid return, and only then is the folder removed.
Loopback::~Loopback() {
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string Loopback::url(bool https, std::string_view path) const {
  std::string u = https ? "https://127.0.0.1:" : "http://127.0.0.1:";
  u += std::to_string(https ? https_port_ : http_port_);
  u += path;
  return u;
}

}  // namespace velquorin::bench
