// SHA-256 through libcrypto, the canonical question form and the digests
// over it.
//
// The plain SHA256_CTX interface is deprecated in OpenSSL 3 in favour of
// EVP, and is used here on purpose: Sha256Sequence keeps a digest state at
// every block boundary of a text, and copying an EVP context goes through
// its provider (an allocation and a free per copy), while a SHA256_CTX is a
// plain struct copied by assignment. Both compute the same SHA-256. Defined
// before any libcrypto header, for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <variant>
#include <vector>

#include "core/render.h"

namespace velquorin::core::digest {

namespace {

// libcrypto looks its SHA-256 implementation up on every implicit use; it is
// fetched once here and kept for the life of the process (a forked child
// inherits it).
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw std::bad_alloc();
    return fetched;
  }();
  return md;
}

Sha256Bytes final_of(EVP_MD_CTX* ctx) {
  Sha256Bytes out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

void update(EVP_MD_CTX* ctx, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
      throw std::bad_alloc();
    }
  }
}

// The calling thread's digest context, reused for every digest it makes.
EVP_MD_CTX* thread_context() {
  struct ThreadContext {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~ThreadContext() { EVP_MD_CTX_free(md); }
  };
  thread_local ThreadContext ctx;
  if (ctx.md == nullptr) throw std::bad_alloc();
  return ctx.md;
}

}  // namespace

Sha256Bytes sha256_of(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = thread_context();
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
  update(ctx, parts);
  return final_of(ctx);
}

// Block boundaries count from the prefix's first byte, so the first one in a
// text is `first` bytes into it (1 to 64) and the others 64 bytes apart; the
// digest state is kept at offset 0 and at each of them. at[k] is the state
// after the prefix and last[0, offset(k)), for every k with offset(k) at most
// last.size().
struct Sha256Sequence::Marks {
  static constexpr std::size_t kBlock = SHA256_CBLOCK;

  std::size_t first = kBlock;
  std::string last;
  std::vector<SHA256_CTX> at;

  std::size_t offset(std::size_t k) const noexcept { return k == 0 ? 0 : first + kBlock * (k - 1); }
};

namespace {

void update(SHA256_CTX& ctx, std::string_view bytes) {
  if (!bytes.empty() && SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1) {
    throw std::bad_alloc();
  }
}

}  // namespace

Sha256Sequence::Sha256Sequence(std::initializer_list<std::string_view> prefix)
    : marks_(std::make_unique<Marks>()) {
  SHA256_CTX start;
  if (SHA256_Init(&start) != 1) throw std::bad_alloc();
  std::size_t length = 0;
  for (std::string_view part : prefix) {
    update(start, part);
    length += part.size();
  }
  marks_->first = Marks::kBlock - length % Marks::kBlock;
  marks_->at.push_back(start);
}

Sha256Sequence::~Sha256Sequence() = default;

Sha256Bytes Sha256Sequence::next(std::string_view text) {
  Marks& m = *marks_;
  // The last kept state whose bytes this text has too.
  const std::size_t shared = std::min(text.size(), m.last.size());
  std::size_t k = 0;
  while (k + 1 < m.at.size()) {
    const std::size_t from = m.offset(k);
    const std::size_t to = m.offset(k + 1);
    if (to > shared || std::memcmp(text.data() + from, m.last.data() + from, to - from) != 0) break;
    ++k;
  }
  try {
    // The states up to k hold for this text as well; the later ones are
    // replaced by this text's as it is hashed, so at no point does a kept
    // state disagree with `last`.
    m.at.resize(k + 1);
    m.last.assign(text);
    SHA256_CTX ctx = m.at[k];
    std::size_t done = m.offset(k);
    for (std::size_t j = k + 1; m.offset(j) <= text.size(); ++j) {
      const std::size_t to = m.offset(j);
      update(ctx, text.substr(done, to - done));
      m.at.push_back(ctx);
      done = to;
    }
    update(ctx, text.substr(done));
    Sha256Bytes out{};
    if (SHA256_Final(out.data(), &ctx) != 1) throw std::bad_alloc();
    return out;
  } catch (...) {
    // Back to the prefix alone, which holds for any text.
    m.at.resize(1);
    m.last.clear();
    throw;
  }
}

std::string hex(const Sha256Bytes& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return out;
}

namespace {

// {"name":description-or-null,...} in list order.
void write_described(json::Writer& w, const question::Labels& labels) {
  w.begin_object();
  for (const question::Label& l : labels) {
    w.key(l.name);
    if (l.description) {
      w.value(l.description->value());
    } else {
      w.null();
    }
  }
  w.end_object();
}

void write_names(json::Writer& w, const question::Labels& labels) {
  w.begin_array();
  for (const question::Label& l : labels) w.string(l.name);
  w.end_array();
}

bool all_described(const question::Labels& labels) {
  for (const question::Label& l : labels) {
    if (!l.description) return false;
  }
  return true;
}

}  // namespace

void write_json(json::Writer& w, const Canonical& c) {
  using namespace question;
  const Question& q = c.question;
  w.begin_object();
  w.key("verb");
  w.string(verb_name(q.verb()));
  w.key("text");
  w.value(q.text().value());
  if (const auto* d = std::get_if<Decide>(&q.form())) {
    if (d->true_meaning) {
      w.key("true");
      w.value(d->true_meaning->value());
    }
    if (d->false_meaning) {
      w.key("false");
      w.value(d->false_meaning->value());
    }
  } else if (const auto* ch = std::get_if<Choose>(&q.form())) {
    w.key("options");
    write_described(w, ch->options);
  } else if (const auto* t = std::get_if<Tag>(&q.form())) {
    w.key("labels");
    write_described(w, t->labels);
  } else if (const auto* s = std::get_if<Score>(&q.form())) {
    w.key("levels");
    if (all_described(s->levels)) {
      write_described(w, s->levels);
    } else {
      write_names(w, s->levels);
    }
  }
  if (c.threshold) {
    w.key("threshold");
    threshold::write_json(w, *c.threshold);
  }
  if (c.profile) {
    w.key("profile");
    w.string(*c.profile);
  }
  w.end_object();
}

std::expected<std::string, render::RenderError> question_sha256_with_profile(
    const question::Question& question, const std::optional<threshold::Threshold>& threshold,
    std::optional<std::string_view> profile) {
  const auto text = render::json_line(Canonical{question, threshold, profile});
  if (!text) return std::unexpected(text.error());
  return bytes_sha256(*text);
}

std::string bytes_sha256(std::string_view bytes) { return hex(sha256_of({bytes})); }

}  // namespace velquorin::core::digest
