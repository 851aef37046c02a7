// The request packer: groups wire questions into "vantoline" request bodies
// within the call's, the backend's and the backend profile's limits.
//
// Callers hand it wire questions in groups (the asks of one record, or of
// one relation item), each question with a tag of the caller's that comes
// back, in body order, with the closed request. The packer keeps one request
// open and tracks the exact byte length its body would have, so it never
// builds a body to measure it; only close() joins the texts.
//
// A packer belongs to one thread. The texts and states it holds are
// immutable and shared by reference count with asks and worker threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/vantoline/request.h"
#include "core/backend_profile.h"
#include "core/error_shape.h"
#include "core/pack.h"

namespace velquorin::core::pack::packer {

using backend_profile::ProfileLimitKind;

// The packing limits of one call.
struct Limits {
  // The most wire questions one request may hold, set by the call.
  std::optional<std::uint64_t> question_bound = std::nullopt;
  std::optional<backend_profile::BackendProfile> profile = std::nullopt;
  // The most bytes one body may have; the largest value means no limit.
  std::uint64_t request_bytes = std::numeric_limits<std::uint64_t>::max();
  // The most groups whose last wire question may land in one request (>= 1).
  std::uint64_t batch = 4096;
  // Refuse, rather than send alone, a wire question that passes the request
  // byte limit, the question limit or the profile's evidence limit by itself.
  bool strict = false;
  // Whether closed requests carry their bodies. Off, a closed request has
  // its tags and state and an empty body: packing decides exactly as with
  // bodies (sizes are counted, not measured), for callers that want only
  // the refusal or the number of requests before anything is sent.
  bool write_bodies = true;
};

// Why a group or a shared state was refused.
struct [[nodiscard]] PackError {
  enum class Kind : std::uint8_t { Profile, Limit };
  // A profile limit that one wire question passes on its own.
  struct Profile {
    std::string profile;
    ProfileLimitKind limit_kind;
    std::uint64_t limit;
    // What the request has: bytes, questions or options.
    std::uint64_t value;
    friend bool operator==(const Profile&, const Profile&) = default;
  };
  // A limit of the call or the backend, applied only when `strict` is set.
  struct Limit {
    ProfileLimitKind limit_kind;
    std::uint64_t limit;
    std::uint64_t value;
    // Refused by check_state (the shared state alone) rather than add.
    bool from_check_state;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  using Value = std::variant<Profile, Limit>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  // The limit, what the request has and what passes it; callers that show a
  // refusal word it as their own error.
  std::string message() const {
    switch (kind()) {
      case Kind::Profile: {
        const Profile& p = std::get<Profile>(value);
        return "one question passes profile `" + p.profile + "`'s limit of " +
               std::to_string(p.limit) + " " + std::string(backend_profile::words(p.limit_kind)) +
               ": " + std::to_string(p.value);
      }
      case Kind::Limit: {
        const Limit& l = std::get<Limit>(value);
        return std::string(l.from_check_state ? "the shared state" : "one question") +
               " passes the request's limit of " + std::to_string(l.limit) + " " +
               std::string(backend_profile::words(l.limit_kind)) + ": " + std::to_string(l.value);
      }
    }
    std::unreachable();
  }
  friend bool operator==(const PackError&, const PackError&) = default;
};
static_assert(error_shape::ModuleError<PackError>);
static_assert(error_shape::at_kind<PackError, PackError::Profile>(PackError::Kind::Profile));
static_assert(error_shape::at_kind<PackError, PackError::Limit>(PackError::Kind::Limit));

// One wire question handed to add.
template <class Tag>
struct Entry {
  Tag tag;
  SharedState state;
  SharedText question;
  // The options of its question when that is a choose question, else 0.
  std::uint64_t options = 0;
};

// One closed request: the tags of its questions in body order (the i-th tag
// belongs to the question named "q" and i, counting from 1), its body and
// its state.
template <class Tag>
struct Packed {
  std::vector<Tag> tags;
  std::string body;
  SharedState state;
};

// The length of a request of length `length` after adding a question of
// `question_bytes` at zero-based position `n`.
constexpr std::uint64_t grown(std::uint64_t length, std::uint64_t n,
                              std::uint64_t question_bytes) noexcept {
  return adapters::vantoline::request::grown_body_length(length, n, question_bytes);
}

template <class Tag>
class Packer {
  using Profile = PackError::Profile;
  using Limit = PackError::Limit;

 public:
  // `model` is the model name as a JSON string (model_json).
  Packer(Limits limits, std::string model) : limits_(std::move(limits)), model_(std::move(model)) {}

  // Packs one group (in wire order), appending every request it closes to
  // `closed`. A refused group changes nothing: the open request, `closed`
  // and the counters stay as they were, and the entries are dropped. An
  // empty group changes nothing either.
  [[nodiscard]] std::expected<void, PackError> add(std::vector<Entry<Tag>> entries,
                                                   std::vector<Packed<Tag>>& closed) {
    if (entries.empty()) return {};
    const std::uint64_t bytes = byte_limit();
    const std::optional<std::uint64_t> questions = question_limit();
    const std::optional<std::uint64_t> evidence = evidence_limit();
    const backend_profile::BackendProfile* p = limits_.profile ? &*limits_.profile : nullptr;

    for (const Entry<Tag>& e : entries) {
      const std::uint64_t alone = grown(empty_length(*e.state), 0, e.question->size());
      const std::uint64_t held = e.state->evidence_bytes();
      if (limits_.strict) {
        if (evidence && held > *evidence) {
          return std::unexpected(
              PackError{Limit{ProfileLimitKind::EvidenceBytes, *evidence, held, false}});
        }
        if (alone > bytes) {
          return std::unexpected(
              PackError{Limit{ProfileLimitKind::RequestBytes, bytes, alone, false}});
        }
        if (questions && *questions == 0) {
          return std::unexpected(PackError{Limit{ProfileLimitKind::Questions, 0, 1, false}});
        }
      }
      if (p) {
        if (p->max_evidence_bytes && held > *p->max_evidence_bytes) {
          return std::unexpected(
              refused(ProfileLimitKind::EvidenceBytes, *p->max_evidence_bytes, held));
        }
        if (p->max_options && e.options > *p->max_options) {
          return std::unexpected(refused(ProfileLimitKind::Options, *p->max_options, e.options));
        }
        if (p->max_request_bytes && alone > *p->max_request_bytes) {
          return std::unexpected(
              refused(ProfileLimitKind::RequestBytes, *p->max_request_bytes, alone));
        }
        if (p->max_questions && *p->max_questions == 0) {
          return std::unexpected(refused(ProfileLimitKind::Questions, 0, 1));
        }
      }
    }

    // Keep a group together: when it would not fit the open request whole,
    // it starts a new one rather than spreading over the old one.
    if (open_) {
      bool fits = open_->plans < limits_.batch && !(evidence && over(*evidence));
      std::uint64_t size = open_->size;
      std::uint64_t count = open_->questions.size();
      for (const Entry<Tag>& e : entries) {
        if (!fits) break;
        fits = same_state(*e.state);
        size = grown(size, count, e.question->size());
        ++count;
      }
      fits = fits && size <= bytes && !(questions && count > *questions);
      if (!fits) closed.push_back(take());
    }

    for (Entry<Tag>& e : entries) {
      if (open_) {
        const bool full = !same_state(*e.state) ||
                          grown(open_->size, open_->questions.size(), e.question->size()) > bytes ||
                          (questions && open_->questions.size() >= *questions) ||
                          (evidence && over(*evidence));
        if (full) closed.push_back(take());
      }
      if (!open_) {
        open_.emplace();
        open_->questions.reserve(entries.size());
        open_->tags.reserve(entries.size());
        open_->size = empty_length(*e.state);
        open_->state = std::move(e.state);
      }
      open_->size = grown(open_->size, open_->questions.size(), e.question->size());
      open_->questions.push_back(std::move(e.question));
      open_->tags.push_back(std::move(e.tag));
    }

    if (open_ && ++open_->plans >= limits_.batch) closed.push_back(take());
    return {};
  }

  // The open request, or nothing when none is open; none is open afterwards.
  std::optional<Packed<Tag>> close() {
    if (!open_) return std::nullopt;
    return take();
  }

  // Whether the shared state alone fits one request. A failing state is
  // refused (Limit, from_check_state set) only under `strict`.
  [[nodiscard]] std::expected<void, PackError> check_state(const State& state) const {
    const std::uint64_t empty = empty_length(state);
    std::optional<Limit> failure;
    if (!limits_.profile) {
      if (empty > limits_.request_bytes) {
        failure = Limit{ProfileLimitKind::RequestBytes, limits_.request_bytes, empty, true};
      }
    } else if (const auto ev = limits_.profile->max_evidence_bytes;
               ev && state.evidence_bytes() > *ev) {
      failure = Limit{ProfileLimitKind::EvidenceBytes, *ev, state.evidence_bytes(), true};
    } else if (empty > byte_limit()) {
      failure = Limit{ProfileLimitKind::RequestBytes, byte_limit(), empty, true};
    }
    if (failure && limits_.strict) return std::unexpected(PackError{*failure});
    return {};
  }

  // Whether a request is open.
  bool holds_open() const noexcept { return open_.has_value(); }
  // The exact length the open request's body would have; 0 when none.
  std::uint64_t open_size() const noexcept { return open_ ? open_->size : 0; }
  // The groups counted against the open request; 0 when none.
  std::uint64_t open_plans() const noexcept { return open_ ? open_->plans : 0; }

  const Limits& limits() const noexcept { return limits_; }

  // The smaller of the call's byte limit and the profile's.
  std::uint64_t byte_limit() const noexcept {
    if (limits_.profile && limits_.profile->max_request_bytes) {
      return std::min(limits_.request_bytes, *limits_.profile->max_request_bytes);
    }
    return limits_.request_bytes;
  }
  // The smaller of the call's question bound and the profile's.
  std::optional<std::uint64_t> question_limit() const noexcept {
    const std::optional<std::uint64_t> profile =
        limits_.profile ? limits_.profile->max_questions : std::nullopt;
    if (limits_.question_bound && profile) return std::min(*limits_.question_bound, *profile);
    return limits_.question_bound ? limits_.question_bound : profile;
  }
  std::optional<std::uint64_t> evidence_limit() const noexcept {
    return limits_.profile ? limits_.profile->max_evidence_bytes : std::nullopt;
  }

 private:
  struct Open {
    std::vector<SharedText> questions;
    std::vector<Tag> tags;
    SharedState state;
    std::uint64_t size = 0;
    std::uint64_t plans = 0;
  };

  [[nodiscard]] PackError refused(ProfileLimitKind kind, std::uint64_t limit,
                                  std::uint64_t value) const {
    return PackError{Profile{limits_.profile->name.text(), kind, limit, value}};
  }

  // The length of a request of `s` with no questions yet.
  std::uint64_t empty_length(const State& s) const noexcept {
    return adapters::vantoline::request::empty_body_length(s.text().size(), model_.size());
  }

  // States are compared by digest: two plans with the same state text share.
  bool same_state(const State& s) const noexcept {
    return &s == open_->state.get() || s.digest() == open_->state->digest();
  }
  bool over(std::uint64_t evidence) const noexcept {
    return open_->state->evidence_bytes() > evidence;
  }

  Packed<Tag> take() {
    Open o = std::move(*open_);
    open_.reset();
    if (!limits_.write_bodies) return Packed<Tag>{std::move(o.tags), {}, std::move(o.state)};
    std::string body = adapters::vantoline::request::join(
        o.state->text(), model_, o.questions,
        [](const SharedText& t) -> const std::string& { return *t; });
    return Packed<Tag>{std::move(o.tags), std::move(body), std::move(o.state)};
  }

  Limits limits_;
  std::string model_;
  std::optional<Open> open_;
};

}  // namespace velquorin::core::pack::packer
