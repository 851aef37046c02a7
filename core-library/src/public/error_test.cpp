/*
 * Checks that the public error is built as documented. A table of every engine error alternative
 * is run through Error::from, and each result's kind, sentence and retryability are compared with
 * the table. Further tests check four things: the detail keeps which budget refused, kinds are
 * named in enum order, the plain constructors work, and each lower module's refusal takes its
 * module's kind with the lower sentence unchanged. The last test shows that with_facts replaces
 * earlier facts and that copies own their facts.
 */
#include "public/error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"
#include "core/adapters/vantoline.h"
#include "core/batch.h"
#include "core/plan_summary.h"
#include "core/question_set.h"
#include "core/recognize_file.h"
#include "core/records.h"
#include "core/relate_file.h"
#include "core/relation.h"
#include "core/text.h"
#include "core/threshold.h"
#include "engine/backoff.h"
#include "engine/http/client.h"
#include "engine/roots.h"
#include "engine/send_budget.h"
#include "public/results/call.h"

namespace velquorin::public_::error {
namespace {

namespace ee = velquorin::engine::error;

// One expected conversion of an engine error; retryable defaults to false, so only rows for a
// status the engine retries set it.
struct Case {
  ee::Error engine;
  Kind kind;
  std::string message;
  bool retryable = false;
};

// One row per engine alternative, in the engine's order; Transport and
// Status have a row per case the conversion tells apart.
std::vector<Case> engine_cases() {
  using T = ee::TransportKind;
  // The sentences show several rules. Only statuses 503 and 429 are retryable. A 302 adds that the
  // redirect was not followed. The refusals before a request and within a call are usage errors,
  // but the refusal before a retry is a backend error naming the status. The three Deadline rows
  // show the unit chosen: 1 s plus 500000000 ns is written as 1500 ms, 2 s plus 0 ns as 2 s, and 1
  // s plus 1 ns only as 1000000001 ns. The replay key, the file name and the detail of
  // MalformedEntryIn do not appear in the sentence.
  return {
      {ee::Transport{T::TimedOut}, Kind::Backend, "the backend timed out"},
      {ee::Transport{T::HostNotFound}, Kind::Backend, "the backend's host could not be found"},
      {ee::Transport{T::ConnectionRefused}, Kind::Backend, "the backend refused the connection"},
      {ee::Transport{T::ClosedBeforeReply}, Kind::Backend,
       "the backend closed the connection before a reply and may have received the request; it "
       "was not sent again"},
      {ee::Transport{T::TlsFailed}, Kind::Backend,
       "the TLS connection or certificate check failed; check the backend's certificate trust"},
      {ee::Transport{T::Unreachable}, Kind::Backend, "the backend could not be reached"},
      {ee::Status{503}, Kind::Backend, "the backend answered with status 503", true},
      {ee::Status{429}, Kind::Backend, "the backend answered with status 429", true},
      {ee::Status{501}, Kind::Backend, "the backend answered with status 501"},
      {ee::Status{302}, Kind::Backend,
       "the backend answered with status 302: the redirect was not followed"},
      {ee::BudgetBeforeRequest{}, Kind::Usage,
       "the process send budget was spent before a request"},
      {ee::BudgetInCall{}, Kind::Usage,
       "the process send budget was spent before another request in this call"},
      {ee::BudgetBeforeRetry{503}, Kind::Backend,
       "the process send budget was spent before retrying status 503"},
      {ee::EstimatedInputDenied{core::budget::EstimatedInputDenial::before_retrying(700, 529)},
       Kind::Usage,
       "max_estimated_input_tokens_total=700 (encoded-body-bytes-908-v1) would be exceeded "
       "before retrying status 529"},
      {ee::MaxTokensExceeded{}, Kind::Backend, "the backend answered with status 400"},
      {ee::ReplyTooLarge{1048576}, Kind::Backend,
       "the backend's reply passed this request's limit of 1048576 bytes, so the answer was not "
       "kept; the request was not sent again"},
      {ee::RefusedReply{core::adapters::vantoline::DecodeError::no_model()}, Kind::Backend,
       "the reply was refused: the response names no model"},
      {ee::ReplayMissing{std::string(64, 'a')}, Kind::Local,
       "the replay folder holds no answer for this question"},
      {ee::ReplayHoldsBoth{}, Kind::Local,
       "the replay folder holds both velquorin.jsonl and velquorin.sqlite; run velquorin cache "
       "convert on it"},
      {ee::ReplayUnfinished{}, Kind::Local,
       "the replay folder holds an unfinished write; open it once with write access"},
      {ee::MalformedEntryIn{"velquorin.jsonl", "line 3: not JSON"}, Kind::Local,
       "the cache or recording folder holds a malformed entry"},
      {ee::RecordingNotWritten{}, Kind::Local, "the recording folder could not be written"},
      {ee::RecordingNamesFile{}, Kind::Local, "the recording folder names a file"},
      {ee::CacheNotPrivate{}, Kind::Local,
       "the default cache folder is not private; set its permissions to 0700 or use no_cache"},
      {ee::Folder{"the usage folder could not be locked"}, Kind::Local,
       "the usage folder could not be locked"},
      {ee::MalformedEntry{}, Kind::Local, "the cache or recording folder holds a malformed entry"},
      {ee::Defect{"a model could not be written as JSON"}, Kind::Defect,
       "defect: a model could not be written as JSON"},
      {ee::Usage{"a key is not valid"}, Kind::Usage, "a key is not valid"},
      {ee::ProfileLimit{"small", 4096, ee::ProfileLimitKind::EvidenceBytes, 5000}, Kind::Usage,
       "profile small allows at most 4096 evidence bytes; this request has 5000"},
      {ee::ProfileLimit{"small", 3, ee::ProfileLimitKind::Options, 4}, Kind::Usage,
       "profile small allows at most 3 options; this request has 4"},
      {ee::Cancelled{}, Kind::Cancelled, "the call was cancelled"},
      {ee::Deadline{ee::Budget{1, 500'000'000}}, Kind::Deadline,
       "the deadline of 1500 ms passed before the call answered"},
      {ee::Deadline{ee::Budget{2, 0}}, Kind::Deadline,
       "the deadline of 2 s passed before the call answered"},
      {ee::Deadline{ee::Budget{1, 1}}, Kind::Deadline,
       "the deadline of 1000000001 ns passed before the call answered"},
      {ee::NoKey{"VELQUORIN_API_KEY"}, Kind::Usage,
       "no key is set; configure an API key for the engine (VELQUORIN_API_KEY)"},
      {ee::ThrottleActive{8}, Kind::Usage,
       "throttle 8 is already active for this process; use throttle 8 or drop the throttle "
       "argument"},
      {ee::MixedModelVersions{std::pair<std::string, std::string>{"a-1", "a-2"}}, Kind::Backend,
       "the replies for one call named different model versions; a cache may hold answers from "
       "the other version, so turn the cache off or prune it with velquorin cache prune DIR "
       "--answered-by-other-than VERSION, naming the version a call with the cache off returns"},
      {ee::TokenTotalTooLarge{}, Kind::Backend,
       "the backend reported token counts whose total is too large"},
      {ee::RecognizeKinds{}, Kind::Usage, "recognize takes 0 to 20 distinct, nonblank kinds"},
      {ee::RecognitionFailed{}, Kind::Backend,
       "the backend failed a question recognition requires"},
      {ee::TextTooLong{70000, 65536}, Kind::Usage,
       "the text is 70000 bytes, over recognize's limit of 65536"},
      {ee::TooManyNames{300, 200}, Kind::Usage,
       "300 distinct relation-eligible names exceed the limit of 200; reduce names or split the "
       "input"},
      {ee::TooManyRelationQuestions{30, std::nullopt, 100}, Kind::Usage,
       "30 distinct relation-eligible names would ask at least 101 relation questions, over the "
       "limit of 100; reduce names or relation rules, or split the input"},
  };
}

// The table has 32 alternatives, one per index in `seen`. Each index must be hit, so a table row
// missing for any kind below 32 fails the last loop.
TEST(PublicError, ConvertsEveryEngineError) {
  std::vector<bool> seen(32, false);
  for (const Case& c : engine_cases()) {
    SCOPED_TRACE(c.message);
    seen[static_cast<std::size_t>(c.engine.kind())] = true;
    // The table is read through a const reference, and `from` takes its engine error by value, so
    // each row hands over a clone.
    const Error e = Error::from(c.engine.clone());
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.retryable(), c.retryable);
    // A converted engine error starts without facts; only with_facts attaches them.
    EXPECT_EQ(e.facts(), nullptr);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "alternative " << i;
}

// The estimated-input denial and the send-budget refusal are kept in separate detail fields, and
// each conversion fills at most one of them.
TEST(PublicError, KeepsWhichBudgetRefused) {
  using core::budget::EstimatedInputDenial;
  const Error denied = Error::from(
      ee::EstimatedInputDenied{EstimatedInputDenial::before_another_request(900)});
  ASSERT_TRUE(denied.detail().denial);
  EXPECT_EQ(*denied.detail().denial, EstimatedInputDenial::before_another_request(900));
  EXPECT_FALSE(denied.detail().refusal);

  // The refusals before a request and within a call keep the default status 0.
  EXPECT_EQ(Error::from(ee::BudgetBeforeRequest{}).detail().refusal,
            SendBudgetRefusal{RefusalMoment::BeforeRequest});
  EXPECT_EQ(Error::from(ee::BudgetInCall{}).detail().refusal,
            SendBudgetRefusal{RefusalMoment::InCall});
  // Only the before-retry refusal carries the refused status, here 502.
  EXPECT_EQ(Error::from(ee::BudgetBeforeRetry{502}).detail().refusal,
            (SendBudgetRefusal{RefusalMoment::BeforeRetry, 502}));
  // A plain status error fills neither field, even when it is retryable.
  EXPECT_FALSE(Error::from(ee::Status{503}).detail().refusal);
  EXPECT_FALSE(Error::from(ee::Status{503}).detail().denial);
}

// Casting 0 to 5 to Kind relies on the enum's default numbering, so the names must follow the
// enum's order.
TEST(PublicError, NamesKindsInOrder) {
  const std::string_view names[] = {"usage", "backend", "local", "cancelled", "deadline", "defect"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(name(static_cast<Kind>(i)), names[i]);
}

// Each plain constructor sets only the kind and the sentence. Only `defect` adds its "defect: "
// prefix, and `of` never marks the error retryable.
TEST(PublicError, PlainConstructors) {
  const Error d = Error::defect("a group points outside its set");
  EXPECT_EQ(d.kind(), Kind::Defect);
  EXPECT_EQ(d.message(), "defect: a group points outside its set");
  const Error c = Error::cancelled();
  EXPECT_EQ(c.kind(), Kind::Cancelled);
  EXPECT_EQ(c.message(), "the call was cancelled");
  const Error l = Error::of(Kind::Local, "the question set could not be read");
  EXPECT_EQ(l.kind(), Kind::Local);
  EXPECT_FALSE(l.retryable());
}

// The lower module's own sentence is passed through unchanged, so the expected text is read from
// core::text::message rather than copied.
TEST(PublicError, RefusedCarriesTheLowerSentence) {
  using core::text::BlankTextError;
  const Error blank = Error::from(BlankTextError{BlankTextError::Kind::Question});
  EXPECT_EQ(blank.kind(), Kind::Usage);
  EXPECT_EQ(blank.message(), core::text::message(BlankTextError::Kind::Question));
  // check_name refuses "Upper" because it holds capital letters, and its refusal then goes through
  // the question-set conversion.
  auto bad = core::question_set::check_name("Upper");
  ASSERT_FALSE(bad);
  const Error named = Error::from(bad.error());
  EXPECT_EQ(named.kind(), Kind::Usage);
  EXPECT_EQ(named.message(),
            "`questions.Upper` uses lowercase letters, digits, and underscores, and is not empty");
}

// A lower module's refusal is the caller's fault unless the module says it
// is an internal one (our own writer failed).
TEST(PublicError, LowerRefusalsTakeTheKindTheirModuleGives) {
  using velquorin::config::error::ConfigError;
  using core::batch::BatchError;
  using core::plan_summary::PlanSummaryError;
  using core::recognize_file::RecognizeConfigError;
  using core::records::RecordError;
  using core::relate_file::EntitySetError;
  using core::relate_file::RelateConfigError;
  using core::relation::RelationError;
  using core::text::BlankTextError;
  using core::threshold::ThresholdError;
  using velquorin::engine::backoff::RateError;
  using velquorin::engine::http::RootsError;
  using velquorin::engine::roots::ReadError;
  using velquorin::engine::send_budget::EstimatedTotalError;
  // Each row holds an already converted Error, so every conversion runs when the array is built,
  // before any expectation.
  struct Case {
    std::string_view name;
    Error error;
    Kind kind;
    std::string message;
  };
  // A defect row is the lower sentence with "defect: " in front, and every other row keeps the
  // lower sentence as it is. The batch's profile-limit row expects a general sentence that names
  // neither the profile nor the numbers 10 and 11.
  const Case cases[] = {
      {"no question to quote", Error::from(BatchError{BatchError::NoQuestion{}}), Kind::Usage,
       "no question was given to quote the record in"},
      {"a record our writer refused", Error::from(BatchError{BatchError::NotWritable{}}),
       Kind::Defect, "defect: a record could not be written as JSON"},
      {"a profile's limit", Error::from(BatchError{BatchError::ProfileLimit{
           "small", 10, 11, core::backend_profile::ProfileLimitKind::EvidenceBytes}}),
       Kind::Usage, "a request passes a profile limit"},
      {"a JSON question beside a context",
       Error::from(BatchError{BatchError::JsonBesideContext{}}), Kind::Usage,
       "a question written as JSON cannot quote a record beside a context"},
      {"a document our writer refused", Error::from(RecordError{RecordError::NotWritable{}}),
       Kind::Defect, "defect: the document could not be written as JSON"},
      {"a record too large", Error::from(RecordError{RecordError::TooLarge{}}), Kind::Usage,
       RecordError{RecordError::TooLarge{}}.message()},
      {"a threshold", Error::from(ThresholdError{ThresholdError::Kind::CutRange}), Kind::Usage,
       "a single cut is above zero and at most one"},
      {"a blank text", Error::from(BlankTextError{BlankTextError::Kind::ModelNameCharacters}),
       Kind::Usage, "a model name holds no control character or white space but a plain space"},
      {"a recognize file",
       Error::from(RecognizeConfigError{RecognizeConfigError::Kind::RuleSide}), Kind::Usage,
       "a relation source and target name a kind or explicit `*`"},
      {"a relate file", Error::from(RelateConfigError{RelateConfigError::Kind::SingleEither}),
       Kind::Usage, "a single-answer relation is directed, so `single` and `either` do not mix"},
      {"an entity set", Error::from(EntitySetError{EntitySetError::Kind::AbsentKind}),
       Kind::Usage, "a concrete relation kind is absent from the complete entity set"},
      {"a blank relation entity", Error::from(RelationError{RelationError::Kind::BlankEntity}),
       Kind::Usage, "a relation entity has a nonblank name and kind"},
      {"a relation state our writer refused",
       Error::from(RelationError{RelationError::Kind::Unwritable}), Kind::Defect,
       "defect: the relation state could not be written as JSON"},
      {"a plan too large to count",
       Error::from(PlanSummaryError{PlanSummaryError::Kind::TooLarge}), Kind::Usage,
       "the planned input is too large to count"},
      {"an unreadable configuration file",
       Error::from(ConfigError{ConfigError::Kind::CouldNotRead}), Kind::Local,
       "the configuration file could not be read"},
      {"a configuration file's contents",
       Error::from(ConfigError{ConfigError::Kind::CacheBytes}), Kind::Usage,
       "configuration field `cache_bytes` must be a whole number greater than zero"},
      {"a request rate", Error::from(RateError{RateError::Kind::NotARate}), Kind::Usage,
       "VELQUORIN_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000"},
      {"an estimated-input total",
       Error::from(EstimatedTotalError{EstimatedTotalError::Kind::NotAWholeNumber}), Kind::Usage,
       "VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL takes a whole number of 0 or more"},
      {"an unreadable CA bundle", Error::from(ReadError{ReadError::Kind::Unreadable}),
       Kind::Local, "VELQUORIN_CA_BUNDLE file could not be read"},
      {"a CA bundle's contents", Error::from(ReadError{ReadError::Kind::TooMany}), Kind::Usage,
       "VELQUORIN_CA_BUNDLE holds more than 256 certificates"},
      {"a CA bundle's certificates", Error::from(RootsError{RootsError::Kind::Malformed}),
       Kind::Usage, "VELQUORIN_CA_BUNDLE has a malformed PEM certificate"},
  };
  // SCOPED_TRACE names the row, so a failure says which conversion differed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Of the configuration file's faults, only a file the process could not read
// and an address in a file others can write are local; every other kind is
// about what the file says. Of the CA bundle's, only a file the system would
// not give is local. Every kind keeps its own sentence.
TEST(PublicError, ConfigurationAndBundleFaultsAreLocalOrUsage) {
  using velquorin::config::error::ConfigError;
  using velquorin::engine::roots::ReadError;
  using CK = ConfigError::Kind;
  // The loop walks the numeric values from CouldNotRead to EntryModel, so it needs those to be the
  // first and last kinds and the values between them to be contiguous. Only an unreadable file and
  // a writable address are expected to be local.
  for (auto k = static_cast<int>(CK::CouldNotRead); k <= static_cast<int>(CK::EntryModel); ++k) {
    const ConfigError lower{static_cast<CK>(k)};
    SCOPED_TRACE(lower.message());
    const Error e = Error::from(lower);
    const bool local = lower.kind() == CK::CouldNotRead || lower.kind() == CK::WritableAddress;
    EXPECT_EQ(e.kind(), local ? Kind::Local : Kind::Usage);
    EXPECT_EQ(e.message(), velquorin::config::error::message(lower.kind()));
    // No configuration refusal is retryable.
    EXPECT_FALSE(e.retryable());
  }
  using RK = ReadError::Kind;
  // The same walk covers the CA bundle read errors from NotAbsolute to TooMany. Only Unreadable is
  // local.
  for (auto k = static_cast<int>(RK::NotAbsolute); k <= static_cast<int>(RK::TooMany); ++k) {
    const ReadError lower{static_cast<RK>(k)};
    SCOPED_TRACE(lower.message());
    const Error e = Error::from(lower);
    EXPECT_EQ(e.kind(), lower.kind() == RK::Unreadable ? Kind::Local : Kind::Usage);
    EXPECT_EQ(e.message(), velquorin::engine::roots::message(lower.kind()));
  }
}

// A relate file whose relations array is empty is refused by parse, and its sentence reaches the
// caller unchanged as a usage error.
TEST(PublicError, RefusedCarriesRelateFileSentences) {
  const auto spec = core::relate_file::RelateSpec::parse(R"({"version":1,"relate":{"relations":[]}})");
  ASSERT_FALSE(spec);
  const Error rules = Error::from(spec.error());
  EXPECT_EQ(rules.kind(), Kind::Usage);
  EXPECT_EQ(rules.message(), "relate takes one or more distinct relation rules");
  EXPECT_FALSE(rules.retryable());
  using core::relate_file::EntitySetError;
  const Error entities = Error::from(EntitySetError{EntitySetError::Kind::DuplicateEntity});
  EXPECT_EQ(entities.kind(), Kind::Usage);
  EXPECT_EQ(entities.message(),
            "the complete entity set contains no duplicate name-and-kind identity");
}

// The two facts differ in records and model, so equality with `second` shows that the first facts
// were replaced, not merged.
TEST(PublicError, WithFactsReplacesFactsAndCopiesDeeply) {
  results::call::Facts first;
  first.records = 1;
  results::call::Facts second;
  second.records = 2;
  second.model = "m";
  Error e = Error::with_facts(Error::cancelled(), first);
  // The error is moved into with_facts and the result is assigned back to the same variable.
  e = Error::with_facts(std::move(e), second);
  ASSERT_NE(e.facts(), nullptr);
  EXPECT_EQ(*e.facts(), second);
  // The copy has its own facts: the pointers differ and the values are equal, which shows the copy
  // is deep.
  const Error copy = e;
  ASSERT_NE(copy.facts(), nullptr);
  EXPECT_NE(copy.facts(), e.facts());
  EXPECT_EQ(*copy.facts(), second);
}

}  // namespace
}  // namespace velquorin::public_::error
