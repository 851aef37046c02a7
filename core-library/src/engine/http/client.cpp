// The HTTP agent over libcurl: a free list of easy handles that requests
// borrow and give back, each keeping its kept-alive connection, and a share
// handle for the DNS answers and TLS sessions of all of them. The trust
// roots (the bundle compiled into the library or the engine's own) are
// parsed once into one OpenSSL certificate store per client, which every new
// TLS connection (to the backend or to an HTTPS proxy) takes by reference.
#include "engine/http/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "core/ascii.h"
#include "engine/process.h"
#include "velquorin_trust_roots.h"

namespace velquorin::engine::http {

std::string_view message(RootsError::Kind kind) noexcept {
  switch (kind) {
    case RootsError::Kind::Malformed:
      return "VELQUORIN_CA_BUNDLE has a malformed PEM certificate";
  }
  std::unreachable();
}

std::string RootsError::message() const { return std::string(http::message(value)); }

namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct ShareCleanup {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};
struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Share = std::unique_ptr<CURLSH, ShareCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// Why a client cannot send at all; every request it is asked for fails with
// this defect instead of going out with trust settings other than its own.
constexpr std::string_view kNotOpenSsl = "the HTTP library does not use the linked OpenSSL for TLS";
constexpr std::string_view kNoTrustStore = "the TLS trust roots could not be loaded";
constexpr std::string_view kRefusedSetting = "the HTTP library refused a transfer setting";
constexpr std::string_view kOtherProcess = "the HTTP client was built by another process";

// libcurl's global state is set up once per process, by the first client,
// never while the library is loaded. True when libcurl does its TLS with the
// OpenSSL this library links: the certificate store handed to it in
// on_ssl_ctx is an object of that library, and no other TLS backend would
// honour it.
bool start_library() {
  static const bool usable = [] {
    // Selecting the backend only matters for a libcurl built with several;
    // it fails harmlessly when another part of the process started libcurl
    // first, and the version check below decides.
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr) return false;
    const std::string_view tls(info->ssl_version);
    constexpr std::string_view prefix = "OpenSSL/";
    if (!tls.starts_with(prefix)) return false;
    // "OpenSSL/3.0.19": the major version must be the one linked here, so
    // that the store and the SSL_CTX come from one library.
    const std::string major = std::to_string(OPENSSL_version_major());
    const std::string_view rest = tls.substr(prefix.size());
    return rest.starts_with(major) && rest.size() > major.size() && rest[major.size()] == '.';
  }();
  return usable;
}

// One store holding exactly the certificates of `pem`; null when a block
// does not decode or memory runs out.
Store store_of(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  Store store(X509_STORE_new());
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!store || !in) return nullptr;
  std::size_t added = 0;
  ERR_clear_error();
  for (;;) {
    Certificate cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long e = ERR_peek_last_error();
      const bool clean_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!clean_end || added == 0) return nullptr;
      break;
    }
    // Adding a certificate the store already holds is not a failure.
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return nullptr;
      ERR_clear_error();
    }
    ++added;
  }
  // As libcurl sets on a store it fills itself: a bundle may name an
  // intermediate certificate as the point of trust, and the trusted
  // certificates are preferred when a chain is built.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) !=
      1) {
    return nullptr;
  }
  return store;
}

// Every new TLS connection, to the backend or to an HTTPS proxy, trusts
// exactly the client's store (shared by reference, never parsed again).
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::string_view trim_header_space(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An address goes on the request line as it is: a byte outside visible
// ASCII (space, control characters, non-ASCII) would either be rewritten by
// the transport or break the request line.
bool sendable_url(std::string_view url) noexcept {
  if (!core::ascii::istarts_with(url, "http://") && !core::ascii::istarts_with(url, "https://")) {
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}


long timeout_ms(std::chrono::nanoseconds t) noexcept {
  // Rounded up: a time-out must not end a request early; zero would mean
  // "no time-out" to libcurl.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  if (ms < 1) return 1;
  if (ms > LONG_MAX) return LONG_MAX;
  return static_cast<long>(ms);
}

// What the transport reported, as one of the engine's transport kinds.
// `https`: the endpoint is "https://"; `reading_body`: the status line and
// headers had arrived.
error::TransportKind transport_kind(CURLcode code, long os_errno, bool https,
                                    bool reading_body) noexcept {
  using K = error::TransportKind;
  // libcurl's codes are an open set that grows with its versions: switch on
  // the number, with a default for every code not named here.
  switch (static_cast<int>(code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return K::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::HostNotFound;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? K::ConnectionRefused : K::Unreachable;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return K::ClosedBeforeReply;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return K::TlsFailed;
    // Bytes that are not HTTP: on a TLS endpoint before the reply, most
    // likely a TLS layer that is not what it claims.
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return https && !reading_body ? K::TlsFailed : K::Unreachable;
    default:
      return K::Unreachable;
  }
}

[[nodiscard]] error::Error refused() { return error::Transport{error::TransportKind::Unreachable}; }

// The state of one request while libcurl runs it.
struct Transfer {
  // How often libcurl was about to send the request (see on_send).
  int sends = 0;
  BodyLimits limits;
  Response response;
  // The final response's empty line has been read (1xx responses do not
  // count); from then on bytes belong to its body.
  bool headers_done = false;
  std::uint64_t limit = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (t.headers_done) return n;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, or the first).
    t.response.headers.clear();
    t.response.status = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::uint16_t status = 0;
      std::size_t i = space + 1;
      int digits = 0;
      for (; i < line.size() && digits < 3 && core::ascii::is_digit(line[i]); ++i, ++digits) {
        status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
      }
      if (digits == 3) t.response.status = status;
    }
    return n;
  }
  if (trim_header_space(line).empty()) {
    if (t.response.status >= 200) {
      t.headers_done = true;
      t.limit = t.response.status <= 299 ? t.limits.success : t.limits.other;
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    // An obsolete folded line continues the previous value.
    std::string& value = t.response.headers.back().value;
    value += ' ';
    value += trim_header_space(line);
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.push_back(Header{std::string(line.substr(0, colon)),
                                      std::string(trim_header_space(line.substr(colon + 1)))});
  return n;
}

// libcurl sends a POST again on a new connection when a kept-alive one
// broke before any reply came (it takes the connection for stale). The
// backend may have received and acted on the first one, so the request is
// never sent twice: a second send of one transfer is refused, and the
// transfer is reported as a connection closed before the reply. libcurl
// asks here right before every send of the request, the first included.
int on_send(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  return t.sends++ == 0 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::uint64_t have = t.response.body.size();
  if (n > t.limit - have) {
    // Keep what fits; returning short makes libcurl stop the transfer.
    t.response.body.append(data, static_cast<std::size_t>(t.limit - have));
    t.response.too_large = true;
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

}  // namespace

std::expected<Roots, RootsError> Roots::decode(std::string_view pem, std::uint32_t count) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(RootsError{RootsError::Kind::Malformed});
  }
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Bio out(BIO_new(BIO_s_mem()));
  if (!in || !out) return std::unexpected(RootsError{RootsError::Kind::Malformed});
  std::uint32_t found = 0;
  bool clean_end = false;
  ERR_clear_error();
  for (;;) {
    Certificate cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // Running out of blocks is reported as "no start line"; anything else
      // is a block that did not decode.
      const unsigned long e = ERR_peek_last_error();
      clean_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      break;
    }
    ++found;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) break;
  }
  ERR_clear_error();
  if (!clean_end || found == 0 || found != count) {
    return std::unexpected(RootsError{RootsError::Kind::Malformed});
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  if (size <= 0 || data == nullptr) return std::unexpected(RootsError{RootsError::Kind::Malformed});
  return Roots(std::make_shared<const std::string>(data, static_cast<std::size_t>(size)), found);
}

std::string_view builtin_roots() noexcept {
  return std::string_view(reinterpret_cast<const char*>(builtin::kTrustRootsPem),
                          builtin::kTrustRootsPemSize);
}

std::vector<std::string_view> Response::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const Header& h : headers) {
    if (core::ascii::iequals(h.name, name)) found.emplace_back(h.value);
  }
  return found;
}

struct Client::Agent {
  // One lock per kind of shared data, as libcurl asks; declared before the
  // share so that they outlive it.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Share share;
  bool keep_proxy = false;
  // The trust roots, parsed once; every TLS connection takes a reference.
  Store trust;
  // The header lines of every request, built once and only read afterwards
  // (by any number of transfers at once); null when building them ran out of
  // memory.
  Slist headers;
  // The process that built the agent: its connections, TLS sessions and
  // locks mean nothing in a forked child.
  process::Id owner;
  // Why no request can be sent (a fixed defect text), or empty.
  std::string_view unusable;

  // Easy handles between requests, each already joined to the share and
  // holding at most one kept-alive connection: the handles kept are the
  // connection pool. libcurl's shared connection cache is not safe for
  // transfers on several threads at once, so connections are never shared
  // between handles, only handed on with them. A thread gets back the
  // handle it used last (its slot), as a thread of bare libcurl keeps its
  // handle: its connection, buffers and TLS state stay on that thread. A
  // handle that finds its slot taken goes to the spare list. At most
  // kKeptHandles are kept in all; they are cleaned up in ~Agent, before the
  // share.
  static constexpr std::size_t kKeptHandles = 32;
  std::array<std::atomic<CURL*>, kKeptHandles> slots{};
  std::atomic<std::size_t> kept{0};
  std::mutex spare_mutex;
  std::vector<Easy> spare;  // guarded by spare_mutex

  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    for (std::atomic<CURL*>& slot : slots) {
      if (CURL* h = slot.exchange(nullptr)) curl_easy_cleanup(h);
    }
    spare.clear();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Agent*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Agent*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // The calling thread's slot number: threads are numbered in the order
  // they first post, and share slots beyond kKeptHandles.
  static std::size_t slot_number() noexcept {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t number = threads.fetch_add(1) % kKeptHandles;
    return number;
  }

  // A handle for one request: the thread's own, a spare one, one left in
  // another slot (by a thread that has ended, as run workers do after each
  // run, or that will find another), or a new one joined to the share. Null
  // when memory runs out.
  Easy take() {
    const std::size_t own = slot_number();
    if (CURL* h = slots[own].exchange(nullptr)) {
      kept.fetch_sub(1);
      return Easy(h);
    }
    {
      std::lock_guard guard(spare_mutex);
      if (!spare.empty()) {
        Easy easy = std::move(spare.back());
        spare.pop_back();
        kept.fetch_sub(1);
        return easy;
      }
    }
    for (std::size_t i = 1; i < kKeptHandles; ++i) {
      std::atomic<CURL*>& other = slots[(own + i) % kKeptHandles];
      if (other.load(std::memory_order_relaxed) == nullptr) continue;
      if (CURL* h = other.exchange(nullptr)) {
        kept.fetch_sub(1);
        return Easy(h);
      }
    }
    Easy easy(curl_easy_init());
    // Without the share (out of memory) a request still works, only on a
    // connection of its own.
    if (easy && share && curl_easy_setopt(easy.get(), CURLOPT_SHARE, share.get()) != CURLE_OK) {
      return nullptr;
    }
    return easy;
  }

  // Gives a handle back for the next request; its options are reset now so
  // that nothing of this request (borrowed pointers included) stays set.
  void give_back(Easy easy) {
    curl_easy_reset(easy.get());
    if (kept.fetch_add(1) >= kKeptHandles) {
      kept.fetch_sub(1);
      return;  // the handle and its connection are closed
    }
    CURL* empty = nullptr;
    if (slots[slot_number()].compare_exchange_strong(empty, easy.get())) {
      static_cast<void>(easy.release());
      return;
    }
    std::lock_guard guard(spare_mutex);
    spare.push_back(std::move(easy));
  }
};

namespace {

// Sets the options of one transfer and remembers whether libcurl refused
// any: a refused TLS, protocol or limit setting must not leave a request to
// go out with libcurl's default in its place.
class Setter {
 public:
  explicit Setter(CURL* h) noexcept : h_(h) {}
  template <class T>
  void operator()(CURLoption option, T value) noexcept {
    if (curl_easy_setopt(h_, option, value) != CURLE_OK) ok_ = false;
  }
  bool ok() const noexcept { return ok_; }

 private:
  CURL* h_;
  bool ok_ = true;
};

}  // namespace

Client::Client(std::unique_ptr<Agent> agent, std::chrono::nanoseconds timeout)
    : agent_(std::move(agent)), timeout_(timeout) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    release_if_foreign();
    agent_ = std::move(other.agent_);
    timeout_ = other.timeout_;
    pace_ = other.pace_;
  }
  return *this;
}
Client::~Client() { release_if_foreign(); }

void Client::release_if_foreign() noexcept {
  // In a forked child the agent is left as it is: cleaning it up would shut
  // down TLS connections that belong to the parent and could wait on locks
  // a parent thread held at the fork.
  if (agent_ && agent_->owner != process::current()) static_cast<void>(agent_.release());
}

bool Client::keeps_proxy() const noexcept { return agent_ && agent_->keep_proxy; }

Client Client::with_roots(std::chrono::nanoseconds timeout, bool keep_proxy,
                          std::optional<Roots> roots) {
  auto agent = std::make_unique<Agent>();
  agent->owner = process::current();
  agent->keep_proxy = keep_proxy;
  if (!start_library()) {
    agent->unusable = kNotOpenSsl;
    return Client(std::move(agent), timeout);
  }
  agent->trust = store_of(roots ? roots->pem() : builtin_roots());
  if (!agent->trust) agent->unusable = kNoTrustStore;

  // "Expect:" stops libcurl from announcing larger bodies and waiting for a
  // 100 Continue that a backend may never send.
  agent->headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
  if (agent->headers && curl_slist_append(agent->headers.get(), "Expect:") == nullptr) {
    agent->headers.reset();
  }

  // Without a share handle (out of memory) every request still works, only
  // on a connection of its own.
  Share share(curl_share_init());
  if (share) {
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, agent.get());
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Agent::lock);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Agent::unlock);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    agent->share = std::move(share);
  }
  return Client(std::move(agent), timeout);
}

bool has_control_character(std::string_view key) noexcept {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < key.size()) {
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<Response, error::Error> Client::post(const Request& request) const {
  if (agent_->owner != process::current()) {
    return std::unexpected(error::Defect{kOtherProcess});
  }
  if (!agent_->unusable.empty()) return std::unexpected(error::Defect{agent_->unusable});
  if (!sendable_url(request.url) || has_control_character(request.key)) return std::unexpected(refused());
  const bool https = core::ascii::istarts_with(request.url, "https://");
  const std::string url(request.url);

  if (!agent_->headers) return std::unexpected(refused());
  Easy easy = agent_->take();
  if (!easy) return std::unexpected(refused());
  CURL* h = easy.get();

  // The key's line goes in front of the client's fixed lines in a list node
  // of this call's own: libcurl only reads the list, so the shared lines are
  // neither copied nor changed.
  curl_slist* headers = agent_->headers.get();
  std::string authorization;
  curl_slist key_line{};
  if (!request.key.empty()) {
    authorization = "authorization: Bearer ";
    authorization += request.key;
    key_line.data = authorization.data();
    key_line.next = headers;
    headers = &key_line;
  }

  Transfer t;
  t.limits = request.limits;

  Setter set(h);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_FAILONERROR, 0L);
  set(CURLOPT_TCP_NODELAY, 1L);
  // The body is borrowed, not copied, and goes out with the header lines in
  // one write; on_send makes sure that it goes out once.
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // Never null: a null body would make libcurl read one from standard input.
  set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  set(CURLOPT_PREREQFUNCTION, &on_send);
  set(CURLOPT_PREREQDATA, &t);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_TIMEOUT_MS, timeout_ms(request.timeout.value_or(timeout_)));
  set(CURLOPT_MAXCONNECTS, 1L);
  set(CURLOPT_MAXAGE_CONN, 1L);
  if (!agent_->keep_proxy) {
    // A plain-HTTP backend is on the loopback interface: never via a proxy,
    // whatever the environment says.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Only the client's store: neither the system's file nor its folder is
  // read (on_ssl_ctx installs the store on every new TLS connection, the
  // proxy's included).
  set(CURLOPT_CAINFO, nullptr);
  set(CURLOPT_CAPATH, nullptr);
  set(CURLOPT_PROXY_CAINFO, nullptr);
  set(CURLOPT_PROXY_CAPATH, nullptr);
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(agent_->trust.get()));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  if (!set.ok()) {
    agent_->give_back(std::move(easy));
    return std::unexpected(error::Defect{kRefusedSetting});
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  agent_->give_back(std::move(easy));
  if (code == CURLE_OK) {
    if (status > 0 && status <= 999) t.response.status = static_cast<std::uint16_t>(status);
    return std::move(t.response);
  }
  if (t.headers_done) {
    if (!t.response.too_large) t.response.broken = transport_kind(code, os_errno, https, true);
    return std::move(t.response);
  }
  if (t.sends > 1) return std::unexpected(error::Transport{error::TransportKind::ClosedBeforeReply});
  return std::unexpected(error::Transport{transport_kind(code, os_errno, https, false)});
}

}  // namespace velquorin::engine::http
