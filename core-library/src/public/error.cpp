/*
 * Turns the errors of lower modules and of the engine into the public Error, each holding a Kind
 * and a sentence for the caller. Engine errors go through Convert, a visitor with one overload per
 * engine alternative. from(ee::Error) then copies retryability, any input denial and any
 * send-budget refusal into the ErrorDetail. Each lower module's error has its own from() overload,
 * whose switch over that module's Kind picks usage, local or defect and keeps the module's own
 * sentence. ErrorDetail copies deep-copy the owned facts, so two Errors never share one Facts
 * object.
 */
#include "public/error.h"

#include <concepts>
#include <string>
#include <utility>
#include <variant>

#include "config/error.h"
#include "core/batch.h"
#include "core/error_shape.h"
#include "core/question_file.h"
#include "core/question_set.h"
#include "core/recognize_file.h"
#include "core/plan_summary.h"
#include "core/records.h"
#include "core/relate_file.h"
#include "core/relation.h"
#include "core/text.h"
#include "core/threshold.h"
#include "core/utf8.h"
#include "engine/backoff.h"
#include "engine/http/client.h"
#include "engine/roots.h"
#include "engine/send_budget.h"
#include "public/results/call.h"

namespace velquorin::public_::error {

namespace ee = velquorin::engine::error;

// Maps each Kind to a fixed lowercase word. The views point at string literals, so they stay valid
// for the whole program. A value outside the listed enumerators reaches std::unreachable, which is
// undefined behaviour.
std::string_view name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Usage:
      return "usage";
    case Kind::Backend:
      return "backend";
    case Kind::Local:
      return "local";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Deadline:
      return "deadline";
    case Kind::Defect:
      return "defect";
  }
  std::unreachable();
}

ErrorDetail::ErrorDetail() = default;
ErrorDetail::ErrorDetail(std::string text) : message(std::move(text)) {}
// facts is held in a unique_ptr, so the copy makes a fresh Facts from *other.facts. A null facts
// stays null, and the copy and the original never share one Facts object.
ErrorDetail::ErrorDetail(const ErrorDetail& other)
    : message(other.message),
      denial(other.denial),
      facts(other.facts ? std::make_unique<results::call::Facts>(*other.facts) : nullptr),
      refusal(other.refusal),
      retryable(other.retryable) {}
ErrorDetail::ErrorDetail(ErrorDetail&&) noexcept = default;
// Builds a full temporary copy first and then move-assigns it, so the deep copy of facts is
// finished before any field of this object is replaced. Self-assignment is skipped.
ErrorDetail& ErrorDetail::operator=(const ErrorDetail& other) {
  if (this != &other) *this = ErrorDetail(other);
  return *this;
}
ErrorDetail& ErrorDetail::operator=(ErrorDetail&&) noexcept = default;
ErrorDetail::~ErrorDetail() = default;

// Common factory for the helpers below; the ErrorDetail(std::string) constructor sets only the
// message, leaving the other detail fields as that constructor leaves them.
Error Error::of(Kind kind, std::string text) { return Error(kind, ErrorDetail(std::move(text))); }

// Returns an empty success for valid UTF-8. Otherwise it returns a usage error that names only
// what, never the text itself: what = "question" gives "question is not valid UTF-8".
std::expected<void, Error> well_formed(std::string_view text, std::string_view what) {
  if (core::utf8::is_valid(text)) return {};
  return std::unexpected(Error::usage(std::string(what) + " is not valid UTF-8"));
}

// Adds the same "defect: " prefix as Convert's ee::Defect overload: "index out of range" becomes
// "defect: index out of range".
Error Error::defect(std::string_view text) {
  return of(Kind::Defect, "defect: " + std::string(text));
}

// Uses the same sentence as Convert's ee::Cancelled overload, so a cancellation reads the same
// whichever path produced it.
Error Error::cancelled() { return of(Kind::Cancelled, "the call was cancelled"); }

// Takes e by value and replaces any facts it already held with a fresh copy of the given facts.
Error Error::with_facts(Error e, const results::call::Facts& facts) {
  e.detail_.facts = std::make_unique<results::call::Facts>(facts);
  return e;
}

namespace {

// One fixed sentence per transport failure. For ClosedBeforeReply the sentence tells the caller
// the request may have arrived and was not repeated.
std::string_view transport_message(ee::TransportKind kind) noexcept {
  switch (kind) {
    case ee::TransportKind::TimedOut:
      return "the backend timed out";
    case ee::TransportKind::HostNotFound:
      return "the backend's host could not be found";
    case ee::TransportKind::ConnectionRefused:
      return "the backend refused the connection";
    case ee::TransportKind::ClosedBeforeReply:
      return "the backend closed the connection before a reply and may have received the "
             "request; it was not sent again";
    case ee::TransportKind::TlsFailed:
      return "the TLS connection or certificate check failed; check the backend's certificate "
             "trust";
    case ee::TransportKind::Unreachable:
      return "the backend could not be reached";
  }
  std::unreachable();
}

// The kind and sentence of each engine alternative; a new alternative has no
// overload here and so does not compile.
struct Converted {
  Kind kind;
  std::string message;
};

// Passed to std::visit in from(ee::Error). Each overload builds its sentence only from the fields
// of its own alternative and returns a Converted by value.
struct Convert {
  using S = std::string;
  // Turns counts, limits and status codes into decimal text for the sentences.
  static S n(std::uint64_t v) { return std::to_string(v); }

  Converted operator()(const ee::Transport& e) const {
    return {Kind::Backend, S(transport_message(e.kind))};
  }
  Converted operator()(const ee::Status& e) const {
    // Status 302 gets its own sentence saying the redirect was not followed. Any other status, for
    // example 503, reads "the backend answered with status 503".
    if (e.status == 302) {
      return {Kind::Backend, "the backend answered with status 302: the redirect was not followed"};
    }
    return {Kind::Backend, "the backend answered with status " + n(e.status)};
  }
  // The budget alternatives split by moment. A budget spent before a request or within the call is
  // Usage. A budget spent before a retry is Backend, and its sentence names the status that would
  // have been retried.
  Converted operator()(const ee::BudgetBeforeRequest&) const {
    return {Kind::Usage, "the process send budget was spent before a request"};
  }
  Converted operator()(const ee::BudgetInCall&) const {
    return {Kind::Usage, "the process send budget was spent before another request in this call"};
  }
  Converted operator()(const ee::BudgetBeforeRetry& e) const {
    return {Kind::Backend, "the process send budget was spent before retrying status " + n(e.status)};
  }
  Converted operator()(const ee::EstimatedInputDenied& e) const {
    return {Kind::Usage, e.denial.message()};
  }
  // Gives the caller only the plain status-400 wording, the same sentence the Status branch builds
  // for 400.
  Converted operator()(const ee::MaxTokensExceeded&) const {
    return {Kind::Backend, "the backend answered with status 400"};
  }
  Converted operator()(const ee::ReplyTooLarge& e) const {
    return {Kind::Backend, "the backend's reply passed this request's limit of " + n(e.limit) +
                               " bytes, so the answer was not kept; the request was not sent again"};
  }
  Converted operator()(const ee::RefusedReply& e) const {
    return {Kind::Backend, "the reply was refused: " + e.decode.message()};
  }
  Converted operator()(const ee::ReplayMissing&) const {
    return {Kind::Local, "the replay folder holds no answer for this question"};
  }
  Converted operator()(const ee::ReplayHoldsBoth&) const {
    return {Kind::Local,
            "the replay folder holds both velquorin.jsonl and velquorin.sqlite; run velquorin "
            "cache convert on it"};
  }
  Converted operator()(const ee::ReplayUnfinished&) const {
    return {Kind::Local,
            "the replay folder holds an unfinished write; open it once with write access"};
  }
  // Both malformed-entry alternatives share malformed(), so any detail either one carries stays
  // out of the sentence.
  Converted operator()(const ee::MalformedEntryIn&) const { return malformed(); }
  Converted operator()(const ee::RecordingNotWritten&) const {
    return {Kind::Local, "the recording folder could not be written"};
  }
  Converted operator()(const ee::RecordingNamesFile&) const {
    return {Kind::Local, "the recording folder names a file"};
  }
  Converted operator()(const ee::CacheNotPrivate&) const {
    return {Kind::Local,
            "the default cache folder is not private; set its permissions to 0700 or use "
            "no_cache"};
  }
  // Passes the folder error's own message through unchanged as a Local error.
  Converted operator()(const ee::Folder& e) const { return {Kind::Local, e.message}; }
  Converted operator()(const ee::MalformedEntry&) const { return malformed(); }
  Converted operator()(const ee::Defect& e) const {
    return {Kind::Defect, "defect: " + S(e.text)};
  }
  Converted operator()(const ee::Usage& e) const { return {Kind::Usage, S(e.text)}; }
  // With profile "basic", limit 8, amount 12 and ee::words giving "questions", the sentence is
  // "profile basic allows at most 8 questions; this request has 12".
  Converted operator()(const ee::ProfileLimit& e) const {
    return {Kind::Usage, "profile " + e.profile + " allows at most " + n(e.limit) + " " +
                             S(ee::words(e.what)) + "; this request has " + n(e.amount)};
  }
  Converted operator()(const ee::Cancelled&) const {
    return {Kind::Cancelled, "the call was cancelled"};
  }
  Converted operator()(const ee::Deadline& e) const {
    return {Kind::Deadline, e.budget.message()};
  }
  Converted operator()(const ee::NoKey& e) const {
    return {Kind::Usage, "no key is set; configure an API key for the engine (" + e.where + ")"};
  }
  // The active throttle number appears twice. With active 4 the sentence is "throttle 4 is already
  // active for this process; use throttle 4 or drop the throttle argument".
  Converted operator()(const ee::ThrottleActive& e) const {
    const S w = n(e.active);
    return {Kind::Usage, "throttle " + w + " is already active for this process; use throttle " +
                             w + " or drop the throttle argument"};
  }
  Converted operator()(const ee::MixedModelVersions&) const {
    return {Kind::Backend,
            "the replies for one call named different model versions; a cache may hold answers "
            "from the other version, so turn the cache off or prune it with velquorin cache "
            "prune DIR --answered-by-other-than VERSION, naming the version a call with the "
            "cache off returns"};
  }
  Converted operator()(const ee::TokenTotalTooLarge&) const {
    return {Kind::Backend, "the backend reported token counts whose total is too large"};
  }
  Converted operator()(const ee::RecognizeKinds&) const {
    return {Kind::Usage, "recognize takes 0 to 20 distinct, nonblank kinds"};
  }
  Converted operator()(const ee::RecognitionFailed&) const {
    return {Kind::Backend, "the backend failed a question recognition requires"};
  }
  // bytes 70000 and limit 65536 give "the text is 70000 bytes, over recognize's limit of 65536".
  Converted operator()(const ee::TextTooLong& e) const {
    return {Kind::Usage,
            "the text is " + n(e.bytes) + " bytes, over recognize's limit of " + n(e.limit)};
  }
  Converted operator()(const ee::TooManyNames& e) const {
    return {Kind::Usage, n(e.names) + " distinct relation-eligible names exceed the limit of " +
                             n(e.limit) + "; reduce names or split the input"};
  }
  Converted operator()(const ee::TooManyRelationQuestions& e) const {
    return {Kind::Usage, e.message()};
  }

  // Shared by both malformed-entry overloads so the two keep one identical Local sentence.
  static Converted malformed() {
    return {Kind::Local, "the cache or recording folder holds a malformed entry"};
  }
};

}  // namespace

// ---- the refusals of lower modules, one switch each ---------------------------

namespace {

// Outside Error, whose own message() would hide the lower error's.
template <core::error_shape::ModuleError E>
std::string sentence_of(const E& lower) {
  // Copies the lower error's message() into an owned string, so the resulting Error does not
  // depend on how long the lower error lives.
  return std::string(lower.message());
}

}  // namespace

// Each from() overload below lists every Kind of its module with no default and ends in
// std::unreachable. Here limits, context placement and a missing question are usage. NotWritable
// becomes a defect and gains the "defect: " prefix.
Error Error::from(const core::batch::BatchError& e) {
  using K = core::batch::BatchError::Kind;
  switch (e.kind()) {
    case K::ProfileLimit:
    case K::JsonBesideContext:
    case K::ContextOverLimit:
    case K::NoQuestion:
      return usage(sentence_of(e));
    case K::NotWritable:
      return defect(sentence_of(e));
  }
  std::unreachable();
}

// Every threshold kind, whether syntax, finiteness, ranges or band order, maps to usage and keeps
// the threshold module's sentence.
Error Error::from(const core::threshold::ThresholdError& e) {
  using K = core::threshold::ThresholdError::Kind;
  switch (e.kind()) {
    case K::Syntax:
    case K::NotFinite:
    case K::CutRange:
    case K::BandRange:
    case K::BandOrder:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Every blank or badly formed text field, from the question to the model name, URL and
// description, is usage.
Error Error::from(const core::text::BlankTextError& e) {
  using K = core::text::BlankTextError::Kind;
  switch (e.kind()) {
    case K::Question:
    case K::Evidence:
    case K::ModelNameBlank:
    case K::ModelNameCharacters:
    case K::Url:
    case K::Meaning:
    case K::Description:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Each question-file failure is a fault in the caller's file, so all of them map to usage.
Error Error::from(const core::question_file::QuestionFileError& e) {
  using K = core::question_file::QuestionFileError::Kind;
  switch (e.kind()) {
    case K::NotJson:
    case K::NotObject:
    case K::NoVerb:
    case K::TwoVerbs:
    case K::StrayKey:
    case K::KeyOfOtherVerb:
    case K::CommandMismatch:
    case K::WrongShape:
    case K::BadText:
    case K::BadThreshold:
    case K::ChooseBand:
    case K::TagBand:
    case K::ScoreRule:
    case K::FilterBand:
    case K::RankRule:
    case K::BadLabels:
    case K::BadPointer:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Every question-set kind, including JSON depth, repeated names and pointer clashes, maps to
// usage.
Error Error::from(const core::question_set::QuestionSetError& e) {
  using K = core::question_set::QuestionSetError::Kind;
  switch (e.kind()) {
    case K::SetNotValidJson:
    case K::SetTooDeep:
    case K::RepeatedName:
    case K::SetNotObject:
    case K::NoQuestions:
    case K::SetStrayKey:
    case K::RuleBroken:
    case K::EmptyQuestions:
    case K::BadName:
    case K::InQuestion:
    case K::AtPath:
    case K::PointerClash:
    case K::SetThreshold:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Every recognize configuration kind maps to usage.
Error Error::from(const core::recognize_file::RecognizeConfigError& e) {
  using K = core::recognize_file::RecognizeConfigError::Kind;
  switch (e.kind()) {
    case K::Shape:
    case K::Kinds:
    case K::ReservedKind:
    case K::BadRule:
    case K::RuleSide:
    case K::BadThreshold:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Every relate configuration kind maps to usage.
Error Error::from(const core::relate_file::RelateConfigError& e) {
  using K = core::relate_file::RelateConfigError::Kind;
  switch (e.kind()) {
    case K::Shape:
    case K::RuleSet:
    case K::BadRule:
    case K::BadFields:
    case K::BadThreshold:
    case K::OtherCommand:
    case K::SingleEither:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Every entity-set kind, including too many, blank, duplicate or absent entities, maps to usage.
Error Error::from(const core::relate_file::EntitySetError& e) {
  using K = core::relate_file::EntitySetError::Kind;
  switch (e.kind()) {
    case K::TooManyEntities:
    case K::BlankEntity:
    case K::DuplicateEntity:
    case K::AbsentKind:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// A blank entity is usage. Unwritable becomes a defect with the "defect: " prefix.
Error Error::from(const core::relation::RelationError& e) {
  using K = core::relation::RelationError::Kind;
  switch (e.kind()) {
    case K::BlankEntity:
      return usage(sentence_of(e));
    case K::Unwritable:
      return defect(sentence_of(e));
  }
  std::unreachable();
}

// The single TooLarge kind maps to usage.
Error Error::from(const core::plan_summary::PlanSummaryError& e) {
  using K = core::plan_summary::PlanSummaryError::Kind;
  switch (e.kind()) {
    case K::TooLarge:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Every record input problem is usage. Only NotWritable becomes a defect.
Error Error::from(const core::records::RecordError& e) {
  using K = core::records::RecordError::Kind;
  switch (e.kind()) {
    case K::NotUtf8:
    case K::TooLarge:
    case K::Json:
    case K::InputNotJson:
    case K::NothingAtPointer:
    case K::EntityNotString:
    case K::EntityDocument:
    case K::LinesWithPointer:
    case K::TextEvidenceForOn:
    case K::Blank:
    case K::NotStructured:
    case K::OptionsShape:
    case K::Labels:
      return usage(sentence_of(e));
    case K::NotWritable:
      return defect(sentence_of(e));
  }
  std::unreachable();
}

// CouldNotRead and WritableAddress are Local. Every other config kind, from JSON shape to the
// backend entries, is usage.
Error Error::from(const velquorin::config::error::ConfigError& e) {
  using K = velquorin::config::error::ConfigError::Kind;
  switch (e.kind()) {
    case K::CouldNotRead:
    case K::WritableAddress:
      return of(Kind::Local, sentence_of(e));
    case K::NotClosedJson:
    case K::WritableBackends:
    case K::UnknownField:
    case K::Schema:
    case K::BackendType:
    case K::BackendsType:
    case K::CacheType:
    case K::CacheBytes:
    case K::ModelType:
    case K::ModelBlank:
    case K::UrlType:
    case K::UrlUnsafe:
    case K::PricesPair:
    case K::Prices:
    case K::BackendName:
    case K::BuiltInEntry:
    case K::EntryRate:
    case K::EntryName:
    case K::EntryTypes:
    case K::EntryNeeds:
    case K::EntryMembers:
    case K::EntryUrl:
    case K::EntryKeyEnv:
    case K::EntryModel:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// A rate that is not a rate is usage.
Error Error::from(const velquorin::engine::backoff::RateError& e) {
  using K = velquorin::engine::backoff::RateError::Kind;
  switch (e.kind()) {
    case K::NotARate:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// An estimated total that is not a whole number is usage.
Error Error::from(const velquorin::engine::send_budget::EstimatedTotalError& e) {
  using K = velquorin::engine::send_budget::EstimatedTotalError::Kind;
  switch (e.kind()) {
    case K::NotAWholeNumber:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// A bundle the file system would not give is local; a wrong path or wrong
// contents are the caller's.
Error Error::from(const velquorin::engine::roots::ReadError& e) {
  using K = velquorin::engine::roots::ReadError::Kind;
  // Only Unreadable is Local. Path, size, certificate, matching, text and count problems are
  // usage.
  switch (e.kind()) {
    case K::Unreadable:
      return of(Kind::Local, sentence_of(e));
    case K::NotAbsolute:
    case K::TooLarge:
    case K::NotCertificate:
    case K::NoCertificate:
    case K::Unmatched:
    case K::MalformedText:
    case K::TooMany:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// A malformed roots value is usage.
Error Error::from(const velquorin::engine::http::RootsError& e) {
  using K = velquorin::engine::http::RootsError::Kind;
  switch (e.kind()) {
    case K::Malformed:
      return usage(sentence_of(e));
  }
  std::unreachable();
}

// Convert picks the kind and sentence, and retryable comes from the engine error. Denial and
// refusal are filled only for the alternatives checked below. For example, BudgetBeforeRetry with
// status 429 gives Kind::Backend, refusal {BeforeRetry, 429} and "the process send budget was
// spent before retrying status 429".
Error Error::from(ee::Error e) {
  Converted c = std::visit(Convert{}, e.value());
  ErrorDetail detail(std::move(c.message));
  detail.retryable = e.retryable();
  // The denial is copied only when the engine error is EstimatedInputDenied, the same alternative
  // whose sentence comes from that denial's message.
  if (const auto* denied = e.get<ee::EstimatedInputDenied>()) detail.denial = denied->denial;
  // Only BeforeRetry carries a status in its refusal. The two earlier moments record the moment
  // alone.
  if (e.get<ee::BudgetBeforeRequest>()) {
    detail.refusal = SendBudgetRefusal{RefusalMoment::BeforeRequest};
  } else if (e.get<ee::BudgetInCall>()) {
    detail.refusal = SendBudgetRefusal{RefusalMoment::InCall};
  } else if (const auto* retry = e.get<ee::BudgetBeforeRetry>()) {
    detail.refusal = SendBudgetRefusal{RefusalMoment::BeforeRetry, retry->status};
  }
  // The kind comes from Convert, not from the engine error, so the same engine alternative always
  // maps to the same public Kind.
  return Error(c.kind, std::move(detail));
}

}  // namespace velquorin::public_::error
