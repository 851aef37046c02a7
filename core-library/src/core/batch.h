// The batch setting that question files, question sets, settings and call
// options carry under `batch`, and quoted plans: questions that carry their
// record inside their own text so that many records can share one request
// state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backend_profile.h"
#include "core/error_shape.h"
#include "core/json.h"
#include "core/plan.h"
#include "core/question.h"
#include "core/text.h"

namespace velquorin::core::batch {

// "max", or a whole number of records from 1 up. A plain value.
class Setting {
 public:
  static Setting max() noexcept { return Setting(0); }
  // Nothing for 0.
  static std::optional<Setting> of_count(std::uint64_t count) noexcept;
  // The string "max" exactly, or a JSON integer of at least 1; nothing for
  // every other value (floats such as 2.0 or 1e3 included).
  static std::optional<Setting> of_json(const json::Json& value);

  bool is_max() const noexcept { return count_ == 0; }
  // The number of records; only when !is_max().
  std::uint64_t count() const noexcept { return count_; }
  friend bool operator==(const Setting&, const Setting&) = default;

 private:
  explicit Setting(std::uint64_t count) noexcept : count_(count) {}
  // 0 stands for max.
  std::uint64_t count_;
};

// The string "max" or the number.
void write_json(json::Writer& w, const Setting& s);

// Why a quoted plan could not be made.
struct [[nodiscard]] BatchError {
  enum class Kind : std::uint8_t {
    ProfileLimit,
    JsonBesideContext,
    ContextOverLimit,
    NoQuestion,
    NotWritable,
  };
  // A quoted record is larger than the backend profile lets one request
  // carry.
  struct ProfileLimit {
    std::string profile;
    std::uint64_t limit;
    std::uint64_t found;
    backend_profile::ProfileLimitKind which;
    friend bool operator==(const ProfileLimit&, const ProfileLimit&) = default;
  };
  // A question written as JSON cannot quote a record beside a context.
  struct JsonBesideContext {
    friend bool operator==(const JsonBesideContext&, const JsonBesideContext&) = default;
  };
  // The shared context cannot fit one request by itself.
  struct ContextOverLimit {
    std::uint64_t limit;
    std::uint64_t found;
    backend_profile::ProfileLimitKind which;
    friend bool operator==(const ContextOverLimit&, const ContextOverLimit&) = default;
  };
  // No question was given to quote the record in: the caller's fault.
  struct NoQuestion {
    friend bool operator==(const NoQuestion&, const NoQuestion&) = default;
  };
  // The record, or a question quoting it, could not be written as JSON: an
  // internal fault, never the caller's.
  struct NotWritable {
    friend bool operator==(const NotWritable&, const NotWritable&) = default;
  };
  using Value =
      std::variant<ProfileLimit, JsonBesideContext, ContextOverLimit, NoQuestion, NotWritable>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const BatchError&, const BatchError&) = default;
};
static_assert(error_shape::ModuleError<BatchError>);
static_assert(error_shape::at_kind<BatchError, BatchError::ProfileLimit>(
    BatchError::Kind::ProfileLimit));
static_assert(error_shape::at_kind<BatchError, BatchError::JsonBesideContext>(
    BatchError::Kind::JsonBesideContext));
static_assert(error_shape::at_kind<BatchError, BatchError::ContextOverLimit>(
    BatchError::Kind::ContextOverLimit));
static_assert(error_shape::at_kind<BatchError, BatchError::NoQuestion>(
    BatchError::Kind::NoQuestion));
static_assert(error_shape::at_kind<BatchError, BatchError::NotWritable>(
    BatchError::Kind::NotWritable));

// The plan that asks `questions` about one record while the request state is
// shared: every question's text becomes "The text is " + the record's
// one-line JSON text + ". " + the question's text, and the evidence is the
// shared context, or a fixed note when there is none. When any question's
// text is written as JSON nothing is quoted: beside a context that is
// refused, otherwise the plan asks the questions unchanged about the record
// itself. A quoted record whose evidence bytes pass the profile's
// `max_evidence_bytes` is refused. `record` is the record as evidence,
// `record_json` the record to quote (a text record as a JSON string).
[[nodiscard]] std::expected<plan::Plan, BatchError> quoted_plan_of(
    const text::ModelName& model, bool text_mode, const text::Evidence& record,
    const json::Json& record_json, const std::optional<text::Evidence>& context,
    std::vector<question::Question> questions, const backend_profile::BackendProfile* profile);

}  // namespace velquorin::core::batch
