// Json parsing (a recursive-descent reader of our own that stops where
// RapidJSON's reader stops), the rules every reader of JSON text shares, and
// the compact writer.
#include "core/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/ascii.h"

namespace velquorin::core::json {

double Number::to_double() const noexcept {
  switch (kind_) {
    case Kind::Unsigned:
      return static_cast<double>(u_);
    case Kind::Negative:
      return static_cast<double>(i_);
    case Kind::Float:
      return f_;
  }
  std::unreachable();
}

bool operator==(const Number& a, const Number& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Number::Kind::Unsigned:
      return a.u_ == b.u_;
    case Number::Kind::Negative:
      return a.i_ == b.i_;
    case Number::Kind::Float:
      return a.f_ == b.f_;
  }
  std::unreachable();
}

std::string_view message(JsonError::Kind kind) noexcept {
  switch (kind) {
    case JsonError::Kind::RepeatedMember:
      return "a JSON record holds each member name once, and one name arrived twice";
    case JsonError::Kind::NonFinite:
      return "a JSON number is finite, so `NaN` and `Infinity` are refused";
    case JsonError::Kind::TooDeep:
      return "the JSON nests more than 127 levels of arrays and objects, the most this tool reads";
    case JsonError::Kind::NotJson:
      return "the record is not valid JSON";
  }
  std::unreachable();
}

std::string_view JsonError::message() const noexcept { return json::message(kind); }

bool operator==(const Json& a, const Json& b) noexcept { return a.v_ == b.v_; }

const Json* Json::member(std::string_view name) const noexcept {
  if (!is_object()) return nullptr;
  for (const auto& [n, v] : as_object()) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string prefix_duplicate(std::string_view segment, std::string_view path) {
  std::string out;
  out.reserve(segment.size() + path.size() + 1);
  out.append(segment);
  if (path.empty() || path.front() != '[') out.push_back('.');
  out.append(path);
  return out;
}

namespace {

// The depth budget: entering an array or object takes one, and the entry
// that brings it to zero fails, so 127 levels are read.
constexpr std::size_t kDepthBudget = 128;
// Objects with more members than this check names through a hash set; below
// it a linear scan is cheaper.
constexpr std::size_t kLinearNameScan = 16;

// Where a decimal literal's leading significant digit stands, as a power of
// ten, or a very small number when every digit is zero. Used only to tell an
// overflowing literal from an underflowing one.
long long decimal_magnitude(std::string_view t) noexcept {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  long long int_digits = 0;
  bool seen_nonzero = false;
  long long frac_zeros = 0;
  for (; i < t.size() && ascii::is_digit(t[i]); ++i) {
    if (t[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++int_digits;
    }
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && ascii::is_digit(t[i]); ++i) {
      if (!seen_nonzero) {
        if (t[i] == '0') {
          ++frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  if (!seen_nonzero) return -1'000'000;
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && ascii::is_digit(t[i]); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return (int_digits > 0 ? int_digits - 1 : -frac_zeros - 1) + exp;
}

}  // namespace

std::optional<Number> Number::of_literal(std::string_view t) noexcept {
  if (t.empty()) return std::nullopt;
  const char* b = t.data();
  const char* e = b + t.size();
  // One pass reads an integer literal of up to 19 digits, which always
  // fits; a fraction, an exponent or more digits take the general path.
  {
    const bool negative = *b == '-';
    const char* p = b + (negative ? 1 : 0);
    std::uint64_t v = 0;
    for (; p != e && ascii::is_digit(*p); ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    const std::size_t digits = static_cast<std::size_t>(p - b) - (negative ? 1 : 0);
    if (p == e && digits > 0 && digits <= 19) {
      if (!negative) return of_unsigned(v);
      if (v == 0) return of_float(-0.0);
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return of_negative(static_cast<std::int64_t>(0 - v));
      }
    }
  }
  const bool integral = std::none_of(b, e, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
  if (integral) {
    if (t == "-0") return of_float(-0.0);
    if (t[0] == '-') {
      std::int64_t v = 0;
      const auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return of_negative(v);
    } else {
      if (const auto v = ascii::parse_u64(t)) return of_unsigned(*v);
    }
  }
  double d = 0;
  const auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(t) > 0) return std::nullopt;
    // Underflow: the nearest double is zero (or the library's subnormal).
    d = (t[0] == '-') ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return of_float(d);
}

// ---- rules shared by every reader of JSON text -------------------------------

bool holds_surrogate(std::string_view decoded) noexcept {
  // A surrogate code point is encoded as 0xED and then 0xA0 to 0xBF; text
  // that is valid UTF-8 never holds that pair, so only an escape made it.
  const char* p = decoded.data();
  const char* const end = p + decoded.size();
  // Most strings are short: a plain loop beats a call to memchr.
  if (decoded.size() <= 32) {
    for (; p != end; ++p) {
      if (*p == '\xED' && p + 1 != end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    }
    return false;
  }
  while ((p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<std::size_t>(end - p))))) {
    if (++p == end) return false;
    if (static_cast<unsigned char>(*p) >= 0xA0) return true;
  }
  return false;
}

namespace {

// The four hexadecimal digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) noexcept {
  if (at + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = ascii::hex_value(text[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high_surrogate(long c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(long c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// How the number literal at `at` reads by the JSON number grammar, taken
// greedily as RapidJSON's reader takes it: -?(0|[1-9][0-9]*)(.[0-9]+)?
// ([eE][+-]?[0-9]+)?. `whole` when the grammar is met; `end` is then the
// offset after the literal, otherwise where the reader stops.
struct NumberScan {
  bool whole;
  std::size_t end;
};

NumberScan scan_number(std::string_view t, std::size_t at) noexcept {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && ascii::is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return {false, i};
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return {false, i};
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return {false, i};
  }
  return {true, i};
}

}  // namespace

std::size_t surrogate_escape(std::string_view text, std::size_t from) noexcept {
  std::size_t i = from;
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const long c = hex4(text, i + 2);
    if (is_low_surrogate(c)) return i;
    if (is_high_surrogate(c)) {
      const bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          is_low_surrogate(hex4(text, i + 8));
      if (!paired) return i;
      i += 12;
      continue;
    }
    i += 6;
  }
  return std::min(i, text.size());
}

TooBig too_big_at(std::string_view text, std::size_t at) noexcept {
  const NumberScan scan = scan_number(text, at);
  if (!scan.whole) return {TooBig::Kind::NotJson, scan.end};
  if (!Number::of_literal(text.substr(at, scan.end - at))) return {TooBig::Kind::NonFinite, at};
  return {TooBig::Kind::Finite, at};
}

namespace {

// Whether a zero after `c` would read as part of the same number literal.
bool continues_number(char c) noexcept {
  return ascii::is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

}  // namespace

std::string with_numbers_tamed(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !ascii::is_digit(c)) {
      ++i;
      continue;
    }
    const NumberScan scan = scan_number(text, i);
    if (!scan.whole) {
      i = std::max(scan.end, i + 1);
      continue;
    }
    // "0e" and zeros: a zero the reader reads at once, which ends, like the
    // literal it stands for, in digits that nothing but a digit continues.
    // A literal right after a number's bytes is kept: the reader stops at
    // its first byte either way, and a zero there would join the two.
    if (scan.end - i >= 3 && (i == 0 || !continues_number(text[i - 1]))) {
      out[i] = '0';
      out[i + 1] = 'e';
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(i + 2),
                out.begin() + static_cast<std::ptrdiff_t>(scan.end), '0');
    }
    i = scan.end;
  }
  return out;
}

namespace {

// One bit set in the byte of each of the eight bytes of `w` (in memory
// order, low byte first) that needs an escape in a JSON string: below 0x20,
// `"` or `\`. Bytes from 0x80 up never match, so UTF-8 passes through. Bits
// above the lowest may be false matches; the lowest is exact.
std::uint64_t escape_mask(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return below_space | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

bool needs_escape(std::uint64_t w) noexcept { return escape_mask(w) != 0; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

JsonError not_json_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{JsonError::Kind::NotJson, {}, line, offset - line_start + 1};
}

// The powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                       static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Reads one JSON text into a Json by recursive descent, straight from the
// caller's bytes: strings without escapes are copied once, into their value,
// and member names are views of the text until their object closes. It stops
// where and as RapidJSON's reader (recursive or iterative, numbers as raw
// text) stops, so that the other readers of the system and this one report
// a fault in a text at the same place; numbers are classified from their
// literal as Number::of_literal does.
//
// Finished values wait on one shared stack until their container closes, and
// each container is then built in one allocation of its exact size; member
// names wait on a stack of their own beside them.
class Parser {
 public:
  struct Frame {
    bool is_object;
    std::size_t value_start;
    std::size_t key_start;
    std::unique_ptr<std::unordered_set<std::string_view>> names;
  };
  // The stacks, kept per thread between parses so that their memory is
  // reused; large ones are given back after a parse.
  struct Stacks {
    std::vector<Frame> frames;
    std::vector<Json> values;
    std::vector<std::string_view> keys;
    // Member names that held an escape, decoded; the deque keeps each one
    // where it is while later ones are added.
    std::deque<std::string> decoded_keys;
    std::string scratch;
  };

  Parser(Stacks& stacks, std::string_view text)
      : frames_(stacks.frames), values_(stacks.values), keys_(stacks.keys),
        decoded_keys_(stacks.decoded_keys), scratch_(stacks.scratch), text_(text), p_(text.data()),
        end_(text.data() + text.size()) {
    clear();
  }
  ~Parser() {
    clear();
    constexpr std::size_t kKeep = 1 << 14;
    if (values_.capacity() > kKeep) std::vector<Json>().swap(values_);
    if (keys_.capacity() > kKeep) std::vector<std::string_view>().swap(keys_);
    if (scratch_.capacity() > kKeep) std::string().swap(scratch_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  std::expected<Json, JsonError> run() {
    skip_space();
    if (!value(0)) return std::unexpected(std::move(error_));
    // Only white space may follow the value (a NUL byte is not an end here).
    skip_space();
    if (p_ != end_) return std::unexpected(not_json_at(text_, offset()));
    return std::move(values_.front());
  }

 private:
  // The byte at the read position; NUL at the end of the text, where the
  // reader stops as it stops at a NUL byte.
  char peek() const noexcept { return p_ != end_ ? *p_ : '\0'; }
  bool consume(char c) noexcept {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - text_.data()); }
  void skip_space() noexcept {
    while (p_ != end_ && is_json_space(*p_)) ++p_;
  }

  bool fail(JsonError::Kind kind) {
    error_ = JsonError{kind, {}};
    return false;
  }
  bool not_json(std::size_t at) {
    error_ = not_json_at(text_, at);
    return false;
  }

  bool value(std::size_t depth) {
    switch (peek()) {
      case 'n':
        return word("null", Json());
      case 't':
        return word("true", Json(true));
      case 'f':
        return word("false", Json(false));
      case '"': {
        ++p_;
        std::string_view plain;
        std::string decoded;
        if (!string(plain, decoded)) return false;
        if (plain.data() != nullptr) {
          values_.emplace_back(plain);
        } else {
          values_.emplace_back(std::move(decoded));
        }
        return true;
      }
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      default:
        return number();
    }
  }

  bool word(std::string_view w, Json v) {
    ++p_;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (!consume(w[i])) return not_json(offset());
    }
    values_.push_back(std::move(v));
    return true;
  }

  // Reads a string whose opening quotation mark is behind the read
  // position: into `plain` (a view of the text) when it holds no escape,
  // else into `decoded` (and `plain` stays empty with a null data pointer).
  bool string(std::string_view& plain, std::string& decoded) {
    const char* const start = p_;
    const char* p = p_;
    // Eight bytes at a time to the first byte that ends the plain run.
    for (;;) {
      if (end_ - p < 8) {
        while (p != end_) {
          const unsigned char c = static_cast<unsigned char>(*p);
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++p;
        }
        break;
      }
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
      if (const std::uint64_t m = escape_mask(w)) {
        p += std::countr_zero(m) / 8;
        break;
      }
      p += 8;
    }
    p_ = p;
    if (p != end_ && *p == '"') {
      plain = std::string_view(start, static_cast<std::size_t>(p - start));
      ++p_;
      return true;
    }
    if (p == end_ || *p != '\\') return not_json(offset());
    return escaped(start, decoded);
  }

  // The rest of a string from its first escape on (at the read position),
  // decoded after the bytes from `start` up to it. The bytes gather in the
  // thread's scratch string, so that `result` is allocated once.
  bool escaped(const char* start, std::string& result) {
    std::string& out = scratch_;
    out.assign(start, p_);
    // A lone low surrogate is refused where its escape stands, but only once
    // the whole string has been read: a later fault in the string is found
    // first, as the reader that decodes the string before looking at it does.
    std::size_t lone_low = std::string_view::npos;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      out.append(run, p_);
      const char c = peek();
      if (c == '"') {
        ++p_;
        if (lone_low != std::string_view::npos) return not_json(lone_low);
        result = std::string(out);
        return true;
      }
      if (c != '\\') return not_json(offset());
      const std::size_t at = offset();
      ++p_;
      const char e = peek();
      char simple = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          simple = e;
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return not_json(at);
      }
      ++p_;
      if (simple != 0) {
        out.push_back(simple);
        continue;
      }
      const long first = hex4(text_, offset());
      if (first < 0) return not_json(at);
      p_ += 4;
      std::uint32_t cp = static_cast<std::uint32_t>(first);
      if (is_high_surrogate(first)) {
        if (!consume('\\') || !consume('u')) return not_json(at);
        const long second = hex4(text_, offset());
        if (!is_low_surrogate(second)) return not_json(at);
        p_ += 4;
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(second - 0xDC00);
      } else if (is_low_surrogate(first) && lone_low == std::string_view::npos) {
        lone_low = at;
      }
      append_utf8(out, cp);
    }
  }

  bool number() {
    const char* const start = p_;
    const bool negative = consume('-');
    // The digits before and after the point as one integer, exact while
    // there are at most 19 of them, and the power of ten it is scaled by.
    std::uint64_t m = 0;
    std::size_t digits = 0;
    int scale = 0;
    if (peek() == '0') {
      ++p_;
      digits = 1;
    } else if (ascii::is_digit(peek())) {
      for (; p_ != end_ && ascii::is_digit(*p_); ++p_, ++digits) {
        m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
      }
    } else {
      return not_json(offset());
    }
    bool integral = true;
    if (consume('.')) {
      integral = false;
      if (!ascii::is_digit(peek())) return not_json(offset());
      for (; p_ != end_ && ascii::is_digit(*p_); ++p_, ++digits, --scale) {
        m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      integral = false;
      const bool negative_exponent = peek() == '-';
      if (peek() == '+' || peek() == '-') ++p_;
      if (!ascii::is_digit(peek())) return not_json(offset());
      int exponent = 0;
      for (; p_ != end_ && ascii::is_digit(*p_); ++p_) {
        if (exponent < 100'000) exponent = exponent * 10 + (*p_ - '0');
      }
      scale += negative_exponent ? -exponent : exponent;
    }
    if (digits <= 19) {
      if (integral) {
        if (!negative) {
          values_.emplace_back(Number::of_unsigned(m));
        } else if (m == 0) {
          values_.emplace_back(Number::of_float(-0.0));
        } else if (m <= std::uint64_t{1} << 63) {
          values_.emplace_back(Number::of_negative(static_cast<std::int64_t>(0 - m)));
        } else {
          values_.emplace_back(Number::of_float(-static_cast<double>(m)));
        }
        return true;
      }
      // Both factors exact as doubles, so one multiplication or division
      // rounds correctly, as reading the whole literal does.
      if (m <= std::uint64_t{1} << 53 && scale >= -22 && scale <= 22) {
        double d = static_cast<double>(m);
        d = scale < 0 ? d / kExactPowersOfTen[-scale] : d * kExactPowersOfTen[scale];
        values_.emplace_back(Number::of_float(negative ? -d : d));
        return true;
      }
    }
    const std::optional<Number> n =
        Number::of_literal(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!n) return fail(JsonError::Kind::NonFinite);
    values_.emplace_back(*n);
    return true;
  }

  // Entering an array or object takes one of the depth budget, and the entry
  // that brings it to zero fails, so 127 levels are read.
  bool open(bool is_object, std::size_t depth) {
    if (depth + 1 >= kDepthBudget) return fail(JsonError::Kind::TooDeep);
    frames_.push_back(Frame{is_object, values_.size(), keys_.size(), nullptr});
    return true;
  }

  bool array(std::size_t depth) {
    ++p_;
    if (!open(false, depth)) return false;
    skip_space();
    if (!consume(']')) {
      for (;;) {
        if (!value(depth + 1)) return false;
        skip_space();
        if (consume(',')) {
          skip_space();
          continue;
        }
        if (consume(']')) break;
        return not_json(offset());
      }
    }
    const std::size_t start = frames_.back().value_start;
    Array array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(start)),
                std::make_move_iterator(values_.end()));
    values_.resize(start);
    frames_.pop_back();
    values_.emplace_back(std::move(array));
    return true;
  }

  bool object(std::size_t depth) {
    ++p_;
    if (!open(true, depth)) return false;
    skip_space();
    if (!consume('}')) {
      for (;;) {
        if (peek() != '"') return not_json(offset());
        ++p_;
        std::string_view name;
        std::string decoded;
        if (!string(name, decoded)) return false;
        if (name.data() == nullptr) name = decoded_keys_.emplace_back(std::move(decoded));
        if (!add_name(name)) return false;
        skip_space();
        if (!consume(':')) return not_json(offset());
        skip_space();
        if (!value(depth + 1)) return false;
        skip_space();
        if (consume(',')) {
          skip_space();
          continue;
        }
        if (consume('}')) break;
        return not_json(offset());
      }
    }
    const Frame& f = frames_.back();
    const std::size_t n = values_.size() - f.value_start;
    Object object;
    object.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      object.emplace_back(std::string(keys_[f.key_start + i]),
                          std::move(values_[f.value_start + i]));
    }
    values_.resize(f.value_start);
    keys_.resize(f.key_start);
    frames_.pop_back();
    values_.emplace_back(std::move(object));
    return true;
  }

  // Refuses a name the open object already holds; below kLinearNameScan
  // names a scan is cheaper than a hash set.
  bool add_name(std::string_view name) {
    Frame& f = frames_.back();
    if (f.names) {
      if (!f.names->emplace(name).second) return repeated(name);
    } else {
      for (std::size_t i = f.key_start; i < keys_.size(); ++i) {
        if (same_name(keys_[i], name)) return repeated(name);
      }
      const std::size_t count = keys_.size() - f.key_start;
      if (count + 1 >= kLinearNameScan) {
        f.names = std::make_unique<std::unordered_set<std::string_view>>();
        f.names->reserve(count * 2 + 2);
        for (std::size_t i = f.key_start; i < keys_.size(); ++i) f.names->insert(keys_[i]);
        f.names->emplace(name);
      }
    }
    keys_.push_back(name);
    return true;
  }

  // Names mostly differ in length or first byte; those are looked at
  // before a call to compare the rest.
  static bool same_name(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
  }

  // The path of a repeated member, as it would be carried out of every
  // enclosing value: `[i]` for an array element, the name for a member.
  bool repeated(std::string_view name) {
    std::string path(name);
    for (std::size_t i = frames_.size() - 1; i-- > 0;) {
      const Frame& f = frames_[i];
      // The element or member under construction in frame i is the one after
      // the values it already holds.
      const std::size_t done = frames_[i + 1].value_start - f.value_start;
      if (f.is_object) {
        path = prefix_duplicate(keys_[f.key_start + done], path);
      } else {
        // Appended: GCC 12 at -O3 reports a false -Wrestrict overlap in the
        // prepending insert of "[" + std::to_string(...).
        std::string index = "[";
        index += std::to_string(done);
        index += ']';
        path = prefix_duplicate(index, path);
      }
    }
    error_ = JsonError{JsonError::Kind::RepeatedMember, std::move(path)};
    return false;
  }

  void clear() {
    frames_.clear();
    values_.clear();
    keys_.clear();
    decoded_keys_.clear();
  }

  std::vector<Frame>& frames_;
  std::vector<Json>& values_;
  std::vector<std::string_view>& keys_;
  std::deque<std::string>& decoded_keys_;
  std::string& scratch_;
  const std::string_view text_;
  const char* p_;
  const char* const end_;
  JsonError error_{JsonError::Kind::NotJson, {}};
};

}  // namespace

std::expected<Json, JsonError> Json::parse(std::string_view text) {
  thread_local Parser::Stacks stacks;
  return Parser(stacks, text).run();
}

// ---- writing ----------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the current run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skip eight plain bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (needs_escape(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_float(std::string& out, double v) {
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  char digits[32];
  int n = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int e = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
  if (-5 <= e && e <= 15) {
    if (e >= n - 1) {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(e - (n - 1)), '0');
      out.append(".0");
    } else if (e >= 0) {
      out.append(digits, e + 1);
      out.push_back('.');
      out.append(digits + e + 1, n - (e + 1));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, n);
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, e < 0 ? -e : e);
    out.append(eb, er.ptr);
  }
}

namespace {

void write_number(std::string& out, const Number& n) {
  char buf[24];
  switch (n.kind()) {
    case Number::Kind::Unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.as_unsigned());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Kind::Negative: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.as_negative());
      out.append(buf, r.ptr);
      return;
    }
    case Number::Kind::Float:
      write_float(out, n.as_float());
      return;
  }
}

void write_value(std::string& out, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out.append("null");
      return;
    case Json::Kind::Boolean:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Json::Kind::Number:
      write_number(out, v.as_number());
      return;
    case Json::Kind::String:
      write_string(out, v.as_string());
      return;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, name);
        out.push_back(':');
        write_value(out, value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void Json::serialize(std::string& out) const { write_value(out, *this); }

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::unsigned_integer(std::uint64_t v) {
  separate();
  write_number(out_, Number::of_unsigned(v));
}

void Writer::integer(std::int64_t v) {
  separate();
  write_number(out_, Number::of_integer(v));
}

void Writer::floating(double v) {
  if (!std::isfinite(v)) {
    fail();
    null();
    return;
  }
  separate();
  write_float(out_, v);
}

void Writer::floating_or_null(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  separate();
  write_float(out_, v);
}

void Writer::number(const Number& n) {
  separate();
  write_number(out_, n);
}

void Writer::string(std::string_view s) {
  separate();
  write_string(out_, s);
}

void Writer::key(std::string_view name) {
  separate();
  write_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  if (first_.empty()) {
    fail();
    return;
  }
  first_.pop_back();
  out_.push_back(']');
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::end_object() {
  if (first_.empty()) {
    fail();
    return;
  }
  first_.pop_back();
  out_.push_back('}');
}

void Writer::value(const Json& v) {
  separate();
  write_value(out_, v);
}

}  // namespace velquorin::core::json
