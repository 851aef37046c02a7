// Asks: the units of work between the public API, the engine and the wire.
//
// A plan becomes one Ask per wire question, each with the question that
// decodes its answer, the shared request state it is asked in, its wire
// question text and its 32-byte key. The key names the answer everywhere
// (the answer store, the engine's pending asks, recorded answer files), so
// the bytes it is computed over are fixed: see QuestionKey::of.
//
// Stored answers are read back through the same decoder as live replies, so
// a cache hit and a fresh reply give the same outcome.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapters/vantoline.h"
#include "core/adapters/vantoline/response.h"
#include "core/digest.h"
#include "core/error_shape.h"
#include "core/json.h"
#include "core/plan.h"
#include "core/question.h"
#include "core/reply.h"
#include "core/text.h"

namespace velquorin::core::pack {

// The 32-byte key of one wire question asked of one state. A plain value,
// compared byte by byte.
class QuestionKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  explicit QuestionKey(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // SHA-256 of "vantoline" LF, `url` LF, `model_json` LF, `state` LF and
  // `question`, hashed part by part without joining them. `url` is the
  // backend's canonical address, `model_json` the model name as a JSON
  // string (quotation marks included).
  static QuestionKey of(std::string_view url, std::string_view model_json,
                        std::string_view state, std::string_view question);
  // The key whose hex() is `text`: exactly 64 characters from 0-9 and a-f
  // (upper-case digits refused); nothing otherwise.
  static std::optional<QuestionKey> parse(std::string_view text) noexcept;

  const Bytes& bytes() const noexcept { return bytes_; }
  // 64 lower-case hexadecimal characters, high half of each byte first.
  std::string hex() const;

  friend bool operator==(const QuestionKey&, const QuestionKey&) = default;
  friend auto operator<=>(const QuestionKey&, const QuestionKey&) = default;

 private:
  Bytes bytes_;
};

// The keys of the questions asked of one state, one after another:
// QuestionKey::of with the same address, model and state. Their common
// beginning is hashed once, and each question only from about where its
// text first differs from the question before it (consecutive questions of
// a request often share a long beginning), so asking them in request
// order is cheapest. Used by one thread at a time.
class StateKeys {
 public:
  StateKeys(std::string_view url, std::string_view model_json, std::string_view state);
  QuestionKey of(std::string_view question);

 private:
  digest::Sha256Sequence keys_;
};

// The request state every ask of one plan shares: the state member's JSON
// text exactly as it goes into a body, its SHA-256 and the evidence byte
// count the profile's evidence limit is compared with. Immutable; shared by
// reference count between asks, packed requests and worker threads.
class State {
 public:
  // Computes the digest of `text` once.
  static std::shared_ptr<const State> make(std::string text, std::uint64_t evidence_bytes);

  const std::string& text() const noexcept { return text_; }
  const QuestionKey::Bytes& digest() const noexcept { return digest_; }
  // For plain-text evidence its length in bytes, for JSON evidence the
  // length of its compact text (not the state text's length).
  std::uint64_t evidence_bytes() const noexcept { return evidence_bytes_; }

 private:
  State(std::string text, const QuestionKey::Bytes& digest, std::uint64_t evidence_bytes)
      : text_(std::move(text)), digest_(digest), evidence_bytes_(evidence_bytes) {}
  std::string text_;
  QuestionKey::Bytes digest_;
  std::uint64_t evidence_bytes_;
};

using SharedState = std::shared_ptr<const State>;
using SharedText = std::shared_ptr<const std::string>;

// One wire question to ask. Cheap to copy: its parts are shared.
struct Ask {
  // Reads this wire question's answer: a decide, choose or score question
  // (a tag question's labels are asked as decide questions).
  std::shared_ptr<const question::Question> question;
  SharedState state;
  // The wire question's JSON text.
  SharedText text;
  QuestionKey key;
};

// Why a model name, a state or a plan's asks could not be written. Its one
// kind is an internal fault (the compact writer never fails on the values
// it is given here); the engine and the public door word it as their own
// defect ("a model could not be written as JSON", "a request could not be
// written as JSON", ...).
class [[nodiscard]] PackError {
 public:
  enum class Kind : std::uint8_t {
    // The JSON writer reported an error.
    WriterFailed,
  };

  explicit PackError(Kind kind) noexcept : kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  // "a value could not be written as JSON".
  std::string message() const;

  friend bool operator==(const PackError&, const PackError&) = default;

 private:
  Kind kind_;
};
static_assert(error_shape::ModuleError<PackError>);

// The model name as a JSON string: quotation marks around it, `"` and `\`
// escaped, control characters escaped as the compact writer does, every
// other character as its UTF-8 bytes.
[[nodiscard]] std::expected<std::string, PackError> model_json(std::string_view name);

// The shared state of a dry-run plan: the evidence's compact JSON text
// (plain text as a JSON string) with its evidence byte count.
[[nodiscard]] std::expected<SharedState, PackError> state(const text::Evidence& evidence);
[[nodiscard]] std::expected<SharedState, PackError> state(const json::Json& value);

// All asks of a plan in wire order, for the backend's canonical address
// `url`. Writes the plan once; every ask shares the state.
[[nodiscard]] std::expected<std::vector<Ask>, PackError> asks(std::string_view url,
                                                              const plan::Plan& plan);

// The questions that decode a question's wire questions: itself for a
// decide, choose or score question; for a tag question one decide question
// per label, with the tag's text and no meanings.
std::vector<question::Question> decoders(const question::Question& question);

// One wire question's raw answer: the answer's JSON text as the backend
// wrote it, or the failure cause its reading gave.
using RawSlot = std::variant<std::string, reply::BackendFailureCause>;

// Reads raw answers back, one outcome per question in order: the slots of a
// question's wire questions are rebuilt into a one-question reply under
// `model` and decoded like a live reply; a failure cause in one of its slots
// is the question's outcome. A decoding fault of the rebuilt reply, or too
// few slots (MissingAnswer naming the slot count), fails the whole read.
[[nodiscard]] std::expected<std::vector<reply::AnswerOutcome>, adapters::vantoline::DecodeError>
read(std::span<const question::Question> questions, std::span<const RawSlot> slots,
     std::string_view model);
// The same for questions held elsewhere.
[[nodiscard]] std::expected<std::vector<reply::AnswerOutcome>, adapters::vantoline::DecodeError>
read(adapters::vantoline::response::Questions questions, std::span<const RawSlot> slots,
     std::string_view model);

// Token counts of one reply: input tokens, output tokens.
using Tokens = result::Usage;

// A reply's usage shared over its `n` answers: each gets total / n, and the
// first total mod n one more, so the shares add up exactly. Without usage
// every answer has none; n = 0 gives an empty list.
std::vector<std::optional<Tokens>> shares(std::optional<Tokens> usage, std::size_t n);

}  // namespace velquorin::core::pack

template <>
struct std::hash<velquorin::core::pack::QuestionKey> {
  std::size_t operator()(const velquorin::core::pack::QuestionKey& k) const noexcept {
    // The key is a SHA-256 digest: its first bytes are already uniform.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | k.bytes()[i];
    return h;
  }
};
