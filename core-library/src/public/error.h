// The one error of every public operation: six kinds, one sentence, and a
// little structured information (the estimated-input denial, which send
// budget refused, the call's facts, whether a retry may succeed).
//
// Lower layers are converted into it once, here: engine errors and the
// refusals of the question model, question sets, batches, records,
// recognize and relate files, the configuration file and the settings the
// environment gives by `from` (one exhaustive switch per lower module),
// contained internal faults by `defect`. Kinds are assigned nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/budget.h"
#include "engine/error.h"

namespace velquorin::public_::results::call {
struct Facts;
}

namespace velquorin::core {
namespace batch {
struct BatchError;
}
namespace threshold {
struct ThresholdError;
}
namespace text {
struct BlankTextError;
}
namespace question_file {
struct QuestionFileError;
}
namespace question_set {
struct QuestionSetError;
}
namespace recognize_file {
struct RecognizeConfigError;
}
namespace relate_file {
struct RelateConfigError;
struct EntitySetError;
}
namespace records {
struct RecordError;
}
namespace relation {
struct RelationError;
}
namespace plan_summary {
struct PlanSummaryError;
}
}  // namespace velquorin::core

namespace velquorin::config::error {
struct ConfigError;
}

namespace velquorin::engine {
namespace backoff {
struct RateError;
}
namespace send_budget {
struct EstimatedTotalError;
}
namespace roots {
struct ReadError;
}
namespace http {
struct RootsError;
}
}  // namespace velquorin::engine

namespace velquorin::public_::error {

// In this order; the number is the kind's index wherever one is shown.
enum class Kind : std::uint8_t { Usage, Backend, Local, Cancelled, Deadline, Defect };

// "usage", "backend", "local", "cancelled", "deadline" or "defect".
std::string_view name(Kind kind) noexcept;

// Which moment of a call a process send budget refused.
enum class RefusalMoment : std::uint8_t { BeforeRequest, InCall, BeforeRetry };

struct SendBudgetRefusal {
  RefusalMoment moment;
  // The status whose retry was refused; 0 unless moment is BeforeRetry.
  std::uint16_t status = 0;
  friend bool operator==(const SendBudgetRefusal&, const SendBudgetRefusal&) = default;
};

// What every kind carries. Copies are deep: the facts are owned.
struct ErrorDetail {
  std::string message;
  // Only from the engine's estimated-input denial.
  std::optional<core::budget::EstimatedInputDenial> denial;
  // The call's facts when the error ends a call.
  std::unique_ptr<results::call::Facts> facts;
  // Only from the engine's three send-budget refusals.
  std::optional<SendBudgetRefusal> refusal;
  // True only for an HTTP status the engine retries.
  bool retryable = false;

  ErrorDetail();
  explicit ErrorDetail(std::string text);
  ErrorDetail(const ErrorDetail& other);
  ErrorDetail(ErrorDetail&&) noexcept;
  ErrorDetail& operator=(const ErrorDetail& other);
  ErrorDetail& operator=(ErrorDetail&&) noexcept;
  ~ErrorDetail();
};


// A plain value, moved between threads freely; not synchronised.
class [[nodiscard]] Error {
 public:
  // `kind` with `text` as the message; nothing else, not retryable.
  [[nodiscard]] static Error of(Kind kind, std::string text);
  [[nodiscard]] static Error usage(std::string text) { return of(Kind::Usage, std::move(text)); }
  // "defect: " followed by `text`.
  [[nodiscard]] static Error defect(std::string_view text);
  // "the call was cancelled".
  [[nodiscard]] static Error cancelled();
  // `e` with `facts` attached in place of any it held.
  [[nodiscard]] static Error with_facts(Error e, const results::call::Facts& facts);
  // The public form of an engine error; starts without facts.
  [[nodiscard]] static Error from(engine::error::Error e);
  // The public form of a lower module's refusal, one exhaustive switch per
  // module: the lower sentence as a usage error for what the caller gave,
  // as a defect for an internal fault (a record or question our own writer
  // could not write).
  [[nodiscard]] static Error from(const core::batch::BatchError& e);
  [[nodiscard]] static Error from(const core::threshold::ThresholdError& e);
  [[nodiscard]] static Error from(const core::text::BlankTextError& e);
  [[nodiscard]] static Error from(const core::question_file::QuestionFileError& e);
  [[nodiscard]] static Error from(const core::question_set::QuestionSetError& e);
  [[nodiscard]] static Error from(const core::recognize_file::RecognizeConfigError& e);
  [[nodiscard]] static Error from(const core::relate_file::RelateConfigError& e);
  [[nodiscard]] static Error from(const core::relate_file::EntitySetError& e);
  [[nodiscard]] static Error from(const core::records::RecordError& e);
  [[nodiscard]] static Error from(const core::relation::RelationError& e);
  [[nodiscard]] static Error from(const core::plan_summary::PlanSummaryError& e);
  // The refusals of the settings read from the configuration file and the
  // environment: a file the process could not read, or whose permissions
  // make its address untrustworthy, as a local error; wrong contents or
  // values as a usage error.
  [[nodiscard]] static Error from(const velquorin::config::error::ConfigError& e);
  [[nodiscard]] static Error from(const velquorin::engine::backoff::RateError& e);
  [[nodiscard]] static Error from(const velquorin::engine::send_budget::EstimatedTotalError& e);
  [[nodiscard]] static Error from(const velquorin::engine::roots::ReadError& e);
  [[nodiscard]] static Error from(const velquorin::engine::http::RootsError& e);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return detail_.message; }
  const ErrorDetail& detail() const noexcept { return detail_; }
  // Null when no facts are attached.
  const results::call::Facts* facts() const noexcept { return detail_.facts.get(); }
  bool retryable() const noexcept { return detail_.retryable; }

 private:
  Error(Kind kind, ErrorDetail detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  ErrorDetail detail_;
};

// Nothing when `text` is well-formed UTF-8; otherwise the usage error
// "<what> is not valid UTF-8". Every door that takes text from the caller
// checks it before anything is sent: a backend refuses such a body, and by
// then the request is paid for.
[[nodiscard]] std::expected<void, Error> well_formed(std::string_view text, std::string_view what);

}  // namespace velquorin::public_::error
