// A loopback HTTP/1.1 responder for the transport benchmarks: it answers
// every POST with one fixed 2 KiB body, over plain HTTP and over TLS, fast
// enough that the client under test stays the slower side.
//
//   velquorin_bench_responder FOLDER
//
// writes a throwaway self-signed certificate for 127.0.0.1 and localhost
// to FOLDER/cert.pem (made at start with OpenSSL; it is its own and only
// root), prints "HTTP_PORT HTTPS_PORT\n" once both listeners are up, and
// runs until its standard input ends. A request whose path ends in "/close"
// is answered with "connection: close" and its connection closed, so that
// every such request costs the client a new connection; the TLS side never
// resumes a session, so every new TLS connection is a full handshake. A
// request whose path holds "/answers/" is a "vantoline" request: it gets a
// reply that answers each of its choice questions with a recognition
// boundary distribution that reads the piece as outside any name.
// One thread per connection: the benchmarks open at most a few dozen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kBodyBytes = 2048;

std::string reply(bool close) {
  std::string body(kBodyBytes, 'x');
  body.front() = '{';
  body.back() = '}';
  std::string r = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
  r += std::to_string(body.size());
  r += close ? "\r\nconnection: close\r\n\r\n" : "\r\n\r\n";
  r += body;
  return r;
}

const std::string kKeepAlive = reply(false);
const std::string kClose = reply(true);

// The reply to a "vantoline" request body: its model, and each of its
// choice questions ("q1", "q2", ... in order) answered OUT.
std::string answering_reply(std::string_view body) {
  static constexpr std::string_view kModelKey = R"("model":")";
  static constexpr std::string_view kChoice = R"("type":"choice")";
  std::string_view model = "unknown";
  if (const std::size_t at = body.find(kModelKey); at != std::string_view::npos) {
    const std::size_t from = at + kModelKey.size();
    model = body.substr(from, body.find('"', from) - from);
  }
  std::size_t questions = 0;
  for (std::size_t at = body.find(kChoice); at != std::string_view::npos;
       at = body.find(kChoice, at + kChoice.size())) {
    ++questions;
  }
  std::string out = R"({"model":")";
  out += model;
  out += R"(","answers":{)";
  for (std::size_t i = 1; i <= questions; ++i) {
    if (i > 1) out += ',';
    out += "\"q" + std::to_string(i) +
           R"(":{"type":"choice","probabilities":{"BEGIN":0.01,"INSIDE":0.01,"END":0.01,"SINGLE":0.01,"OUT":0.96}})";
  }
  out += R"(},"usage":{"input_tokens":)" + std::to_string(body.size() / 4) +
         R"(,"output_tokens":)" + std::to_string(questions) + "}}";
  std::string r = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
  r += std::to_string(out.size());
  r += "\r\n\r\n";
  r += out;
  return r;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "velquorin_bench_responder: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// One connection's byte stream, plain or TLS.
struct Stream {
  int fd;
  SSL* ssl;  // null for plain HTTP
  long read(char* buf, std::size_t n) {
    if (ssl == nullptr) return ::read(fd, buf, n);
    const int got = SSL_read(ssl, buf, static_cast<int>(n));
    return got > 0 ? got : -1;
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long put;
      if (ssl == nullptr) {
        put = ::write(fd, data.data(), data.size());
      } else {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        put = n > 0 ? n : -1;
      }
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
};

bool iequal_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Reads requests and answers each until the peer goes or asks to close.
void serve(Stream s) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const long n = s.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string_view head(buffer.data(), head_end);
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string_view line = head.substr(at + 2, next == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : next - at - 2);
      if (iequal_prefix(line, "content-length:")) {
        length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
      at = next;
    }
    const std::string_view request_line = head.substr(0, head.find("\r\n"));
    const std::string_view target = request_line.substr(0, request_line.rfind(' '));
    const bool close = target.ends_with("/close");
    const bool answers = target.find("/answers/") != std::string_view::npos;
    const std::size_t whole = head_end + 4 + length;
    while (buffer.size() < whole) {
      const long n = s.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (answers) {
      const std::string reply = answering_reply(std::string_view(buffer).substr(whole - length, length));
      buffer.erase(0, whole);
      if (!s.write_all(reply)) return;
      continue;
    }
    buffer.erase(0, whole);
    if (!s.write_all(close ? kClose : kKeepAlive) || close) return;
  }
}

void connection(int fd, SSL_CTX* tls) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ssl = SSL_new(tls);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      if (ssl != nullptr) SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  serve(Stream{fd, ssl});
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    fail("listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

void accept_loop(int listener, SSL_CTX* tls) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(connection, fd, tls).detach();
  }
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A P-256 key and a self-signed certificate for the loopback names, valid
// for a day; the certificate goes to `pem_path` for the clients to trust.
SSL_CTX* make_tls(const std::string& pem_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) fail("key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velquorin bench responder"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (!add_extension(cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !add_extension(cert, NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      X509_sign(cert, key, EVP_sha256()) == 0) {
    fail("certificate");
  }
  FILE* out = std::fopen(pem_path.c_str(), "w");
  if (out == nullptr || PEM_write_X509(out, cert) != 1 || std::fclose(out) != 0) fail("cert.pem");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    fail("TLS context");
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No resumption: every new connection pays a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velquorin_bench_responder FOLDER\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string pem_path = std::string(argv[1]) + "/cert.pem";
  SSL_CTX* tls = make_tls(pem_path);
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  const int http = listen_loopback(http_port);
  const int https = listen_loopback(https_port);
  std::thread(accept_loop, http, nullptr).detach();
  std::thread(accept_loop, https, tls).detach();
  std::printf("%u %u\n", static_cast<unsigned>(http_port), static_cast<unsigned>(https_port));
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  ::unlink(pem_path.c_str());
  std::_Exit(0);
}
