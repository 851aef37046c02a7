// SHA-256 digests that name things outside the process, shown as 64
// lowercase hexadecimal characters: the question digest over the canonical
// question form, and the plain digest of a byte text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/question.h"
#include "core/render.h"
#include "core/threshold.h"

namespace velquorin::core::digest {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// The SHA-256 of the parts joined, without joining them. For the per-record
// hot path: the calling thread reuses one context, so nothing is allocated.
// libcrypto failing to give or run a digest context (out of memory) is
// thrown as std::bad_alloc, like any other allocation failure; no digest of
// partial input is ever returned.
Sha256Bytes sha256_of(std::initializer_list<std::string_view> parts);

// The SHA-256 of texts that all begin with the same parts, taken one after
// another: each text is hashed only from about where it first differs from
// the text before it (from the last block boundary before that byte), so a
// run of long texts with long common beginnings costs little more than their
// differing ends. The state kept for that is the last text and the digest
// state at each block boundary along it; no text is ever hashed in part
// from a state of another text past their common beginning, so every digest
// is exactly sha256_of(prefix, text). One object belongs to one thread at a
// time; a failing libcrypto throws as sha256_of does and leaves the object
// giving correct digests from its prefix again.
class Sha256Sequence {
 public:
  explicit Sha256Sequence(std::initializer_list<std::string_view> prefix);
  ~Sha256Sequence();
  Sha256Sequence(const Sha256Sequence&) = delete;
  Sha256Sequence& operator=(const Sha256Sequence&) = delete;

  // sha256_of(the prefix's parts, then `text`).
  Sha256Bytes next(std::string_view text);

 private:
  struct Marks;
  std::unique_ptr<Marks> marks_;
};

// Two characters per byte, in byte order, high half first, from
// "0123456789abcdef".
std::string hex(const Sha256Bytes& digest);

// The canonical question form, built for one digest and then dropped; holds
// its parts by reference. Written as one compact JSON object: "verb", "text",
// then by verb "true"/"false" (each only when present) or "options",
// "labels" or "levels" as objects from name to description (null when a
// label has none), then "threshold" and "profile" when given. Score levels
// are that object only when every level has a description; otherwise they
// are a list of level names and no description is written, so two score
// questions that differ only in the descriptions of partly described levels
// share a digest.
struct Canonical {
  const question::Question& question;
  const std::optional<threshold::Threshold>& threshold;
  std::optional<std::string_view> profile;
};

void write_json(json::Writer& w, const Canonical& c);

// The question digest: SHA-256 over the canonical form's compact text; the
// writer's failure when that text cannot be written (never a digest of part
// of it).
[[nodiscard]] std::expected<std::string, render::RenderError> question_sha256_with_profile(
    const question::Question& question, const std::optional<threshold::Threshold>& threshold,
    std::optional<std::string_view> profile);

// SHA-256 over `bytes` themselves.
std::string bytes_sha256(std::string_view bytes);

}  // namespace velquorin::core::digest
