// Threshold syntax, checks and text form.
#include "core/threshold.h"
#include "core/ascii.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace velquorin::core::threshold {

// One fixed sentence per kind; the switch covers every enumerator.
std::string_view message(ThresholdError::Kind kind) noexcept {
  switch (kind) {
    case ThresholdError::Kind::Syntax:
      return "a threshold is a decimal fraction, or two of them as LOW:HIGH";
    case ThresholdError::Kind::NotFinite:
      return "a threshold is a finite number";
    case ThresholdError::Kind::CutRange:
      return "a single cut is above zero and at most one";
    case ThresholdError::Kind::BandRange:
      return "a band runs from zero to one";
    case ThresholdError::Kind::BandOrder:
      return "a band's low side is below its high side";
  }
  std::unreachable();
}

std::string ThresholdError::message() const { return std::string(threshold::message(value)); }

namespace {

using ascii::is_digit;

// The decimal exponent of the leading significant digit of a literal that
// the converter found out of range: positive means too large, otherwise too
// small. Only its sign matters, so the exponent saturates.
std::int64_t magnitude(std::string_view mantissa, std::string_view exponent) noexcept {
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // lead is the power of ten of the first nonzero digit. For mantissa "00123.4" it is 5-2-1 = 2.
  // For "0.004" the whole part is all zeros, the first nonzero fraction digit is at index 2, and
  // lead is -3.
  std::int64_t lead = 0;
  const std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    lead = static_cast<std::int64_t>(whole.size() - first) - 1;
  } else {
    const std::size_t k = fraction.find_first_not_of('0');
    // All zeros is never out of range; say "small" for safety.
    if (k == std::string_view::npos) return -1;
    lead = -static_cast<std::int64_t>(k) - 1;
  }
  bool negative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    negative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  // Capping at 2^40 keeps the accumulation from overflowing on a very long exponent while keeping
  // its sign. For example, 1e999 gives 0+999 > 0, so infinity, and 0.001e-400 gives -3-400, so
  // zero.
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  std::int64_t e = 0;
  for (char c : exponent) {
    e = e * 10 + (c - '0');
    if (e > kCap) {
      e = kCap;
      break;
    }
  }
  return lead + (negative ? -e : e);
}

// One number of the threshold grammar, or nothing when the text is not one.
std::optional<double> parse_number(std::string_view s) noexcept {
  // The sign is removed here and put back once by sign(), so "-0.5" parses as 0.5 and is then
  // negated. from_chars therefore never sees a sign.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto sign = [negative](double v) { return negative ? -v : v; };
  // Infinity and NaN words match case-insensitively, so they reach the NotFinite check instead of
  // failing as Syntax.
  if (ascii::iequals(s, "inf") || ascii::iequals(s, "infinity")) {
    return sign(std::numeric_limits<double>::infinity());
  }
  if (ascii::iequals(s, "nan")) return sign(std::numeric_limits<double>::quiet_NaN());

  // Mantissa: digits, an optional point, digits; at least one digit.
  std::size_t i = 0;
  // The digit count spans both sides of the point, so ".5" and "5." pass while "." and an empty
  // text have no digits and are refused.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = s.substr(0, i);
  std::string_view exponent;
  // An 'e' needs at least one digit after an optional sign, so "1e" and "1e+" are refused.
  // exponent keeps that sign but drops the 'e'.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_digits_start = j;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j == exp_digits_start) return std::nullopt;
    exponent = s.substr(i + 1, j - i - 1);
    i = j;
  }
  // Any trailing text, such as a space or a second point, means the whole text is not a number.
  if (i != s.size()) return std::nullopt;

  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v,
                                         std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Correct rounding of an out-of-range literal: past the largest double
    // it is infinite, below half the smallest subnormal it is zero.
    v = magnitude(mantissa, exponent) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign(v);
}

// Closed range for band ends: 0 and 1 are both allowed.
bool in_unit(double v) noexcept { return v >= 0.0 && v <= 1.0; }

// The shortest positional digits that read back to `v`.
void append_number(std::string& out, double v) {
  // fixed with no precision writes the shortest digits that read back to v, without an exponent.
  // The buffer has room for that positional form even for the smallest doubles.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

std::expected<Threshold, ThresholdError> Threshold::cut(double c) {
  if (!std::isfinite(c)) return std::unexpected(ThresholdError{ThresholdError::Kind::NotFinite});
  // The negated test also refuses zero and negatives, and NaN is already gone. 1.0 passes but 0.0
  // is CutRange.
  if (!(c > 0.0 && c <= 1.0)) {
    return std::unexpected(ThresholdError{ThresholdError::Kind::CutRange});
  }
  return Threshold(Form::Cut, c, 0.0);
}

std::expected<Threshold, ThresholdError> Threshold::band(double low, double high) {
  if (!std::isfinite(low) || !std::isfinite(high)) {
    return std::unexpected(ThresholdError{ThresholdError::Kind::NotFinite});
  }
  if (!in_unit(low) || !in_unit(high)) {
    return std::unexpected(ThresholdError{ThresholdError::Kind::BandRange});
  }
  // high must be strictly above low, so 0.5:0.5 is BandOrder. Range is checked first, so 0.9:1.2
  // reports BandRange even though its order is right.
  if (!(high > low)) return std::unexpected(ThresholdError{ThresholdError::Kind::BandOrder});
  return Threshold(Form::Band, low, high);
}

std::expected<Threshold, ThresholdError> Threshold::from_str(std::string_view text) {
  // The text is split at the first colon. A second colon stays in the high part, fails its parse
  // and gives Syntax.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    const auto c = parse_number(text);
    if (!c) return std::unexpected(ThresholdError{ThresholdError::Kind::Syntax});
    return cut(*c);
  }
  // Both sides are parsed before any range check, so "0.2:x" is Syntax and "2:x" is Syntax too,
  // not BandRange.
  const auto low = parse_number(text.substr(0, colon));
  if (!low) return std::unexpected(ThresholdError{ThresholdError::Kind::Syntax});
  const auto high = parse_number(text.substr(colon + 1));
  if (!high) return std::unexpected(ThresholdError{ThresholdError::Kind::Syntax});
  return band(*low, *high);
}

// A cut writes one number and a band writes LOW:HIGH. Since append_number's digits read back to
// the same double, from_str turns this text back into the same threshold.
std::string Threshold::to_text() const {
  std::string out;
  append_number(out, a_);
  if (form_ == Form::Band) {
    out.push_back(':');
    append_number(out, b_);
  }
  return out;
}

// A cut becomes a JSON number and a band its LOW:HIGH text as a string. write_json below emits the
// same two shapes.
json::Json to_json(const Threshold& t) {
  if (t.is_cut()) return json::Json::floating(t.cut_value());
  return json::Json(t.to_text());
}

void write_json(json::Writer& w, const Threshold& t) {
  if (t.is_cut()) {
    w.floating(t.cut_value());
  } else {
    w.string(t.to_text());
  }
}

}  // namespace velquorin::core::threshold
