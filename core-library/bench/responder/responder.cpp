// A loopback HTTP/1.1 responder for the transport, pipeline and recognition
// benchmarks: it answers every POST with one fixed 2 KiB body, over plain
// HTTP and over TLS, fast enough that the client under test stays the
// slower side.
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
// request whose path holds "/answers/" is a "vantoline" request, answered
// at once with a well-formed reply: its model, a usage, and one answer per
// wire question: noul 0.75; a choice with 0.96 on its last option and the
// rest shared evenly (a recognition boundary question reads its piece as
// outside any name); a score with an even distribution.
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

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

// The reply to a "vantoline" request body: one answer per wire question;
// 400 for a body that is not a request.
std::string answers(std::string_view body) {
  rapidjson::Document request;
  request.Parse(body.data(), body.size());
  static const std::string kRefused =
      "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: 43"
      "\r\n\r\n{\"detail\":{\"error_type\":\"invalid_request\"}}";
  if (!request.IsObject()) return kRefused;
  const auto questions = request.FindMember("questions");
  const auto model = request.FindMember("model");
  if (questions == request.MemberEnd() || !questions->value.IsObject() ||
      model == request.MemberEnd() || !model->value.IsString()) {
    return kRefused;
  }
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartObject();
  w.Key("model");
  w.String(model->value.GetString(), model->value.GetStringLength());
  w.Key("answers");
  w.StartObject();
  std::uint64_t count = 0;
  for (const auto& q : questions->value.GetObject()) {
    ++count;
    w.Key(q.name.GetString(), q.name.GetStringLength());
    w.StartObject();
    std::string_view type;
    const rapidjson::Value* criteria = nullptr;
    if (q.value.IsObject()) {
      const auto t = q.value.FindMember("type");
      if (t != q.value.MemberEnd() && t->value.IsString()) type = t->value.GetString();
      const auto c = q.value.FindMember("criteria");
      if (c != q.value.MemberEnd()) criteria = &c->value;
    }
    if (type == "choice" && criteria != nullptr && criteria->IsObject() &&
        criteria->MemberCount() > 0) {
      w.Key("type");
      w.String("choice");
      w.Key("probabilities");
      w.StartObject();
      const rapidjson::SizeType n = criteria->MemberCount();
      rapidjson::SizeType i = 0;
      for (const auto& c : criteria->GetObject()) {
        w.Key(c.name.GetString(), c.name.GetStringLength());
        w.Double(n == 1 ? 1.0 : ++i == n ? 0.96 : 0.04 / (n - 1));
      }
      w.EndObject();
    } else if (type == "score" && criteria != nullptr && criteria->IsArray() &&
               !criteria->Empty()) {
      w.Key("type");
      w.String("score");
      w.Key("probabilities");
      w.StartObject();
      for (rapidjson::SizeType i = 0; i < criteria->Size(); ++i) {
        w.Key(std::to_string(i).c_str());
        w.Double(1.0 / criteria->Size());
      }
      w.EndObject();
    } else {
      w.Key("type");
      w.String("noul");
      w.Key("noul");
      w.Double(0.75);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("usage");
  w.StartObject();
  w.Key("input_tokens");
  w.Uint64((body.size() + 3) / 4);
  w.Key("output_tokens");
  w.Uint64(count);
  w.EndObject();
  w.EndObject();
  std::string r = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
  r += std::to_string(out.GetSize());
  r += "\r\n\r\n";
  r.append(out.GetString(), out.GetSize());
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
    const bool answer = target.find("/answers/") != std::string_view::npos;
    const std::size_t whole = head_end + 4 + length;
    while (buffer.size() < whole) {
      const long n = s.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (answer) {
      const std::string r = answers(std::string_view(buffer).substr(head_end + 4, length));
      buffer.erase(0, whole);
      if (!s.write_all(r)) return;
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
