// SHA-256 through libcrypto's EVP interface, the canonical question form and
// the digests over it.
#include "core/digest.h"

#include <openssl/evp.h>

#include <new>
#include <variant>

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

Sha256Prefix::Sha256Prefix(std::initializer_list<std::string_view> prefix)
    : prefix_(EVP_MD_CTX_new()) {
  if (prefix_ == nullptr) throw std::bad_alloc();
  try {
    if (EVP_DigestInit_ex2(prefix_, sha256_md(), nullptr) != 1) throw std::bad_alloc();
    update(prefix_, prefix);
  } catch (...) {
    EVP_MD_CTX_free(prefix_);
    throw;
  }
}

Sha256Prefix::~Sha256Prefix() { EVP_MD_CTX_free(prefix_); }

Sha256Bytes Sha256Prefix::then(std::initializer_list<std::string_view> parts) const {
  EVP_MD_CTX* ctx = thread_context();
  if (EVP_MD_CTX_copy_ex(ctx, prefix_) != 1) throw std::bad_alloc();
  update(ctx, parts);
  return final_of(ctx);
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
