// The one error value of the request engine and of the answer store and
// usage ledger it drives. Engine code returns these as values; the public
// door converts each alternative once into a public error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/adapters/vantoline.h"
#include "core/backend_profile.h"
#include "core/budget.h"

namespace velquorin::core::pack::packer {
struct PackError;
}  // namespace velquorin::core::pack::packer

namespace velquorin::engine::error {

// How a request failed on the connection.
enum class TransportKind : std::uint8_t {
  TimedOut,
  HostNotFound,
  ConnectionRefused,
  // The request may have reached the backend, so it is never sent again.
  ClosedBeforeReply,
  TlsFailed,
  Unreachable,
};

// Which backend-profile limit a request broke, and its words; the packer
// and the batch planner below the engine name them too.
using core::backend_profile::ProfileLimitKind;
using core::backend_profile::words;

// A call's whole time budget.
struct Budget {
  std::uint64_t seconds = 0;
  // Below 1,000,000,000.
  std::uint32_t nanoseconds = 0;

  // "the deadline of <amount><unit> passed before the call answered", in
  // whole seconds, else milliseconds, else nanoseconds, whichever is exact.
  std::string message() const;
  friend bool operator==(const Budget&, const Budget&) = default;
};

// The message of TooManyRelationQuestions; `questions` is absent when
// counting stopped at the limit.
std::string relation_questions_message(std::uint64_t names, std::optional<std::uint64_t> questions,
                                       std::uint64_t limit);

// The alternatives, each with exactly the data its meaning needs. Texts are
// owned except the fixed sentences of Defect and Usage, which must be static.
struct Transport {
  TransportKind kind;
  friend bool operator==(const Transport&, const Transport&) = default;
};
// A status that is neither a success nor the max-tokens 400.
struct Status {
  std::uint16_t status;
  friend bool operator==(const Status&, const Status&) = default;
};
// A request budget was spent before the call sent any request.
struct BudgetBeforeRequest {
  friend bool operator==(const BudgetBeforeRequest&, const BudgetBeforeRequest&) = default;
};
// A request budget was spent after the call had sent a request.
struct BudgetInCall {
  friend bool operator==(const BudgetInCall&, const BudgetInCall&) = default;
};
// A request budget was spent when a retry after `status` was due.
struct BudgetBeforeRetry {
  std::uint16_t status;
  friend bool operator==(const BudgetBeforeRetry&, const BudgetBeforeRetry&) = default;
};
struct EstimatedInputDenied {
  core::budget::EstimatedInputDenial denial;
  friend bool operator==(const EstimatedInputDenied&, const EstimatedInputDenied&) = default;
};
// The request is too large for the model (http::names_max_tokens).
struct MaxTokensExceeded {
  friend bool operator==(const MaxTokensExceeded&, const MaxTokensExceeded&) = default;
};
// A success reply's body passed `limit` bytes; the answer is not kept.
struct ReplyTooLarge {
  std::uint64_t limit;
  friend bool operator==(const ReplyTooLarge&, const ReplyTooLarge&) = default;
};
struct RefusedReply {
  core::adapters::vantoline::DecodeError decode;
  friend bool operator==(const RefusedReply&, const RefusedReply&) = default;
};
// A replay-only run found no answer; `key` is the ask's key in hex.
struct ReplayMissing {
  std::string key;
  friend bool operator==(const ReplayMissing&, const ReplayMissing&) = default;
};
struct ReplayHoldsBoth {
  friend bool operator==(const ReplayHoldsBoth&, const ReplayHoldsBoth&) = default;
};
struct ReplayUnfinished {
  friend bool operator==(const ReplayUnfinished&, const ReplayUnfinished&) = default;
};
// An unusable stored entry: the file and the line with its problem.
struct MalformedEntryIn {
  std::string file;
  std::string line;
  friend bool operator==(const MalformedEntryIn&, const MalformedEntryIn&) = default;
};
struct RecordingNotWritten {
  friend bool operator==(const RecordingNotWritten&, const RecordingNotWritten&) = default;
};
struct RecordingNamesFile {
  friend bool operator==(const RecordingNamesFile&, const RecordingNamesFile&) = default;
};
struct CacheNotPrivate {
  friend bool operator==(const CacheNotPrivate&, const CacheNotPrivate&) = default;
};
// A local failure whose whole sentence is `message`.
struct Folder {
  std::string message;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct MalformedEntry {
  friend bool operator==(const MalformedEntry&, const MalformedEntry&) = default;
};
// An internal rule broke; `text` is a static sentence naming it.
struct Defect {
  std::string_view text;
  friend bool operator==(const Defect&, const Defect&) = default;
};
// The caller's input cannot be acted on; `text` is a static sentence.
struct Usage {
  std::string_view text;
  friend bool operator==(const Usage&, const Usage&) = default;
};
// A record's request cannot fit one limit of the backend profile.
struct ProfileLimit {
  std::string profile;
  std::uint64_t limit;
  ProfileLimitKind what;
  std::uint64_t amount;
  friend bool operator==(const ProfileLimit&, const ProfileLimit&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Deadline {
  Budget budget;
  friend bool operator==(const Deadline&, const Deadline&) = default;
};
// No API key is set; `where` names where one can be set.
struct NoKey {
  std::string where;
  friend bool operator==(const NoKey&, const NoKey&) = default;
};
// Another throttle is already active for the process; `active` is it.
struct ThrottleActive {
  std::uint8_t active;
  friend bool operator==(const ThrottleActive&, const ThrottleActive&) = default;
};
// Replies of one call named different model versions; the two names travel
// only when both may be shown.
struct MixedModelVersions {
  std::optional<std::pair<std::string, std::string>> models;
  friend bool operator==(const MixedModelVersions&, const MixedModelVersions&) = default;
};
struct TokenTotalTooLarge {
  friend bool operator==(const TokenTotalTooLarge&, const TokenTotalTooLarge&) = default;
};
struct RecognizeKinds {
  friend bool operator==(const RecognizeKinds&, const RecognizeKinds&) = default;
};
struct RecognitionFailed {
  friend bool operator==(const RecognitionFailed&, const RecognitionFailed&) = default;
};
struct TextTooLong {
  std::uint64_t bytes;
  std::uint64_t limit;
  friend bool operator==(const TextTooLong&, const TextTooLong&) = default;
};
struct TooManyNames {
  std::uint64_t names;
  std::uint64_t limit;
  friend bool operator==(const TooManyNames&, const TooManyNames&) = default;
};
struct TooManyRelationQuestions {
  std::uint64_t names;
  std::optional<std::uint64_t> questions;
  std::uint64_t limit;
  // relation_questions_message of the fields.
  std::string message() const { return relation_questions_message(names, questions, limit); }
  friend bool operator==(const TooManyRelationQuestions&,
                         const TooManyRelationQuestions&) = default;
};

// A tagged variant of the 32 alternatives above, in their fixed order.
// A plain value: copies are independent (clone() says so at call sites).
// Not thread-safe to mutate, safe to move between threads.
class [[nodiscard]] Error {
 public:
  // One per alternative, in the same order as the variant.
  enum class Kind : std::uint8_t {
    Transport,
    Status,
    BudgetBeforeRequest,
    BudgetInCall,
    BudgetBeforeRetry,
    EstimatedInputDenied,
    MaxTokensExceeded,
    ReplyTooLarge,
    RefusedReply,
    ReplayMissing,
    ReplayHoldsBoth,
    ReplayUnfinished,
    MalformedEntryIn,
    RecordingNotWritten,
    RecordingNamesFile,
    CacheNotPrivate,
    Folder,
    MalformedEntry,
    Defect,
    Usage,
    ProfileLimit,
    Cancelled,
    Deadline,
    NoKey,
    ThrottleActive,
    MixedModelVersions,
    TokenTotalTooLarge,
    RecognizeKinds,
    RecognitionFailed,
    TextTooLong,
    TooManyNames,
    TooManyRelationQuestions,
  };

  using Value =
      std::variant<error::Transport, error::Status, error::BudgetBeforeRequest,
                   error::BudgetInCall, error::BudgetBeforeRetry, error::EstimatedInputDenied,
                   error::MaxTokensExceeded, error::ReplyTooLarge, error::RefusedReply,
                   error::ReplayMissing, error::ReplayHoldsBoth, error::ReplayUnfinished,
                   error::MalformedEntryIn, error::RecordingNotWritten,
                   error::RecordingNamesFile, error::CacheNotPrivate, error::Folder,
                   error::MalformedEntry, error::Defect, error::Usage, error::ProfileLimit,
                   error::Cancelled, error::Deadline, error::NoKey, error::ThrottleActive,
                   error::MixedModelVersions, error::TokenTotalTooLarge, error::RecognizeKinds,
                   error::RecognitionFailed, error::TextTooLong, error::TooManyNames,
                   error::TooManyRelationQuestions>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Error(T&& alternative) : value_(std::forward<T>(alternative)) {}

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }
  // The alternative T, or null when this error holds another.
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value_);
  }

  // Whether a new attempt of the same request may succeed: only Status with
  // 429, 500, 502, 503, 504, 520 to 524 or 529.
  bool retryable() const noexcept;
  // A deep copy: owned texts and the nested decode error are duplicated,
  // fixed texts shared.
  [[nodiscard]] Error clone() const { return *this; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Value value_;
};

// kind() is the variant's index: each kind must name the alternative at its
// own position, and the last kind the last alternative.
template <Error::Kind K, class T>
inline constexpr bool kind_holds =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), Error::Value>, T>;
static_assert(kind_holds<Error::Kind::Transport, Transport>);
static_assert(kind_holds<Error::Kind::Status, Status>);
static_assert(kind_holds<Error::Kind::BudgetBeforeRequest, BudgetBeforeRequest>);
static_assert(kind_holds<Error::Kind::BudgetInCall, BudgetInCall>);
static_assert(kind_holds<Error::Kind::BudgetBeforeRetry, BudgetBeforeRetry>);
static_assert(kind_holds<Error::Kind::EstimatedInputDenied, EstimatedInputDenied>);
static_assert(kind_holds<Error::Kind::MaxTokensExceeded, MaxTokensExceeded>);
static_assert(kind_holds<Error::Kind::ReplyTooLarge, ReplyTooLarge>);
static_assert(kind_holds<Error::Kind::RefusedReply, RefusedReply>);
static_assert(kind_holds<Error::Kind::ReplayMissing, ReplayMissing>);
static_assert(kind_holds<Error::Kind::ReplayHoldsBoth, ReplayHoldsBoth>);
static_assert(kind_holds<Error::Kind::ReplayUnfinished, ReplayUnfinished>);
static_assert(kind_holds<Error::Kind::MalformedEntryIn, MalformedEntryIn>);
static_assert(kind_holds<Error::Kind::RecordingNotWritten, RecordingNotWritten>);
static_assert(kind_holds<Error::Kind::RecordingNamesFile, RecordingNamesFile>);
static_assert(kind_holds<Error::Kind::CacheNotPrivate, CacheNotPrivate>);
static_assert(kind_holds<Error::Kind::Folder, Folder>);
static_assert(kind_holds<Error::Kind::MalformedEntry, MalformedEntry>);
static_assert(kind_holds<Error::Kind::Defect, Defect>);
static_assert(kind_holds<Error::Kind::Usage, Usage>);
static_assert(kind_holds<Error::Kind::ProfileLimit, ProfileLimit>);
static_assert(kind_holds<Error::Kind::Cancelled, Cancelled>);
static_assert(kind_holds<Error::Kind::Deadline, Deadline>);
static_assert(kind_holds<Error::Kind::NoKey, NoKey>);
static_assert(kind_holds<Error::Kind::ThrottleActive, ThrottleActive>);
static_assert(kind_holds<Error::Kind::MixedModelVersions, MixedModelVersions>);
static_assert(kind_holds<Error::Kind::TokenTotalTooLarge, TokenTotalTooLarge>);
static_assert(kind_holds<Error::Kind::RecognizeKinds, RecognizeKinds>);
static_assert(kind_holds<Error::Kind::RecognitionFailed, RecognitionFailed>);
static_assert(kind_holds<Error::Kind::TextTooLong, TextTooLong>);
static_assert(kind_holds<Error::Kind::TooManyNames, TooManyNames>);
static_assert(kind_holds<Error::Kind::TooManyRelationQuestions, TooManyRelationQuestions>);
static_assert(std::variant_size_v<Error::Value> ==
              static_cast<std::size_t>(Error::Kind::TooManyRelationQuestions) + 1);

// Whether an HTTP status is one the engine retries (the set of retryable()).
bool retryable_status(std::uint16_t status) noexcept;

// A packer refusal as the engine's error: ProfileLimit when one wire
// question passes a profile limit by itself, or, for a call limit (refused
// only under `strict`, which a shared context sets), the defect of a planned
// state read as a context.
[[nodiscard]] Error packed(const core::pack::packer::PackError& refusal);

}  // namespace velquorin::engine::error
