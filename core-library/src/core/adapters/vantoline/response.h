// The reply side of the "vantoline" protocol: the records a reply is read
// into, the reader that checks the reply's structure, and the decoder that
// checks the answers against the questions that were sent.
//
// The reader checks structure only (members, kinds, repeats); whether the
// answers fit the questions is the decoder's business. A reply the reader
// refuses keeps only the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/vantoline.h"
#include "core/answer.h"
#include "core/question.h"
#include "core/reply.h"
#include "core/result.h"

namespace velquorin::core::adapters::vantoline::response {

// Members of one JSON object by name, each name at most once (the reader
// refuses an object that repeats one). Entries keep the order in which they
// stood in the reply; lookups go by name.
template <class T>
class Unique {
 public:
  using Entry = std::pair<std::string, T>;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // The value under `name`, or null.
  const T* find(std::string_view name) const noexcept {
    for (const Entry& e : entries_) {
      if (e.first == name) return &e.second;
    }
    return nullptr;
  }
  friend bool operator==(const Unique&, const Unique&) = default;

  // Used by the reader, which has already refused repeated names.
  std::vector<Entry>& mutable_entries() noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The token counts of one request, in the one token-count type that results
// and call facts carry too.
using ResponseUsage = result::Usage;

// One answer, by its "type": "noul", "choice", "score", anything else.
struct Noul {
  // The probability of yes; a range is not checked here.
  std::optional<double> noul;
  friend bool operator==(const Noul&, const Noul&) = default;
};
struct Choice {
  std::optional<Unique<double>> probabilities;
  std::optional<double> confidence;
  friend bool operator==(const Choice&, const Choice&) = default;
};
struct Score {
  std::optional<Unique<double>> probabilities;
  std::optional<double> confidence;
  friend bool operator==(const Score&, const Score&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
using ResponseAnswer = std::variant<Noul, Choice, Score, Other>;

// The whole reply. The model is the text the backend wrote, not trimmed.
struct Response {
  std::string model;
  Unique<ResponseAnswer> answers;
  std::optional<ResponseUsage> usage;
  friend bool operator==(const Response&, const Response&) = default;
};

// Where reading a reply stopped, both counted from 1, the column in bytes
// from the start of its line.
struct Refusal {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Where an answer's value stands in the body: its bytes from the first to
// the last character, exactly as the backend wrote them.
struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Reads a reply body (UTF-8 JSON text). Unknown members are ignored at every
// level (outside the answers checked for JSON syntax only); a repeated
// member name that is read, a missing required member, a value of the wrong
// kind, a number too large for a double inside an answer, nesting deeper
// than 127, or anything but white space after the value refuses the whole
// reply. Every record may also be written as an array of its members'
// values in declaration order. When `spans` is given it receives one Span
// per entry of the result's answers, in the same order.
[[nodiscard]] std::expected<Response, Refusal> read(std::string_view body,
                                                    std::vector<Span>* spans = nullptr);

// The questions a reply is decoded against, in request order.
using Questions = std::span<const question::Question* const>;

// A decoded reply: the model text unchanged and one result per question.
struct Decoded {
  std::string model;
  std::vector<std::expected<answer::Answer, DecodeError>> results;
};

// Checks the reply as a whole (a model that is not blank, every answer name
// a wire question of the request), then decodes each question's answer:
// decide, choose and score questions read one wire question each, a tag
// question one per label. Fails as a whole when every question failed, with
// the first question's failure. When `answer_of_wire` is given it receives,
// per wire question, the index of its entry in the reply's answers or
// kNoAnswer.
inline constexpr std::size_t kNoAnswer = static_cast<std::size_t>(-1);
[[nodiscard]] std::expected<Decoded, DecodeError> decode_each(
    Questions questions, const Response& response,
    std::vector<std::size_t>* answer_of_wire = nullptr);

// A reply read and decoded in one pass without keeping the decoded answers:
// for each question where its answer stands in the body, or its fault.
struct Checked {
  std::string model;
  std::optional<ResponseUsage> usage;
  std::vector<std::expected<Span, DecodeError>> answers;
};

// A reply refused as a whole, with its usage when it could be read.
struct CheckRefusal {
  DecodeError error;
  std::optional<ResponseUsage> usage;
};

// The same reading and checks as read() then decode_each(), for callers
// that keep the raw answers rather than decoded ones: a reply that does not
// read is Unreadable; the whole-reply faults are those of decode_each.
[[nodiscard]] std::expected<Checked, CheckRefusal> check(Questions questions,
                                                         std::string_view body);

// The number of wire questions of a question: its labels for a tag
// question, else 1.
std::size_t wire_count(const question::Question& question) noexcept;

}  // namespace velquorin::core::adapters::vantoline::response

namespace velquorin::core::reply {

// A reply decoded into one outcome per question.
struct Reply {
  std::vector<AnswerOutcome> outcomes;
  // The reply's model text, unchanged.
  std::string model;
  std::optional<adapters::vantoline::response::ResponseUsage> usage;
};

}  // namespace velquorin::core::reply

namespace velquorin::core::adapters::vantoline::response {

// Reads and decodes a reply body; a per-question failure becomes its cause.
// Tag questions are allowed: their per-label answers make one tag answer.
[[nodiscard]] std::expected<reply::Reply, DecodeError> decode_questions(Questions questions,
                                                                        std::string_view body);

}  // namespace velquorin::core::adapters::vantoline::response
