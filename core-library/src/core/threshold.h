// Thresholds: how a probability becomes an answer, as a single cut or as a
// band with a zone of indecision between its sides.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error_shape.h"
#include "core/json.h"

namespace velquorin::core::threshold {

// The cut that yes/no and tag questions read through when none is given.
inline constexpr double kDefaultCut = 0.5;

// Why a threshold was refused. Each kind is one fixed sentence, so the
// error holds only its kind.
struct [[nodiscard]] ThresholdError {
  enum class Kind : std::uint8_t {
    Syntax,
    NotFinite,
    CutRange,
    BandRange,
    BandOrder,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (threshold::message of the kind).
  std::string message() const;
  friend bool operator==(const ThresholdError&, const ThresholdError&) = default;
};
static_assert(error_shape::ModuleError<ThresholdError>);

std::string_view message(ThresholdError::Kind kind) noexcept;

// A single cut c with 0 < c <= 1, or a band with 0 <= low < high <= 1; both
// values finite. A plain value.
class Threshold {
 public:
  enum class Form : std::uint8_t { Cut, Band };

  // Reads "C" or "LOW:HIGH" (split at the first colon). Each number is an
  // optional sign, digits with an optional point (a digit on at least one
  // side), an optional exponent; or inf, infinity or nan in any letter case
  // with an optional sign. No white space anywhere. Numbers are converted
  // correctly rounded and independently of the locale; a literal too large
  // for a double is infinite. Checks, in order: syntax, finiteness, range,
  // and for a band its order.
  [[nodiscard]] static std::expected<Threshold, ThresholdError> from_str(std::string_view text);
  // A cut from a number: finiteness, then range.
  [[nodiscard]] static std::expected<Threshold, ThresholdError> cut(double c);
  // A band from two numbers: finiteness, range, then order.
  [[nodiscard]] static std::expected<Threshold, ThresholdError> band(double low, double high);

  Form form() const noexcept { return form_; }
  bool is_cut() const noexcept { return form_ == Form::Cut; }
  bool is_band() const noexcept { return form_ == Form::Band; }
  // The cut; only for a cut.
  double cut_value() const noexcept { return a_; }
  // The band's sides; only for a band.
  double low() const noexcept { return a_; }
  double high() const noexcept { return b_; }

  // The text form: each number in the shortest digits that read back to the
  // same double, positional, without a fraction when whole ("0.25:0.75",
  // "0:1", "1").
  std::string to_text() const;

  friend bool operator==(const Threshold&, const Threshold&) = default;

 private:
  Threshold(Form form, double a, double b) noexcept : form_(form), a_(a), b_(b) {}
  Form form_;
  double a_;
  double b_;
};

// A cut as a JSON number in the writer's float form (1 as 1.0); a band as a
// JSON string of its text form.
json::Json to_json(const Threshold& t);
void write_json(json::Writer& w, const Threshold& t);

}  // namespace velquorin::core::threshold
