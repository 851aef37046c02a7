// Json parsing on RapidJSON's SAX reader (numbers taken as raw text and
// classified here), and the compact writer.
#include "core/json.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/ascii.h"

namespace velquorin::core::json {

// ---- container storage -------------------------------------------------------

namespace storage {
namespace {

// Blocks up to kLargest bytes are kept, on one list per multiple of 16, up
// to kKeptBytes per thread: enough for the containers of a record of about
// a MiB, a bound for a thread that read one much larger.
constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
constexpr std::size_t kGrain = 16;
constexpr std::size_t kLargest = 1024;
constexpr std::size_t kClasses = kLargest / kGrain;

// Under the sanitizers every block goes straight back to the heap, so that a
// use after free is still caught and reuse across threads stays visible.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

// The blocks this thread keeps. Trivially destructible, so that reaching it
// costs no guard; the Reaper, made on the first block kept, frees them when
// the thread ends, after which blocks go straight back to the heap.
struct Kept {
  void* head[kClasses];
  std::size_t bytes;
  bool armed;
  bool closed;
};
constinit thread_local Kept kept{};

struct Reaper {
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    kept.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (void* block = kept.head[c]) {
        kept.head[c] = *static_cast<void**>(block);
        ::operator delete(block, (c + 1) * kGrain);
      }
    }
    kept.bytes = 0;
  }
};

void arm() {
  thread_local Reaper reaper;
  kept.armed = true;
}

// The list of a block of `bytes` (1..kLargest) and the size it is made with.
std::size_t class_of(std::size_t bytes) noexcept { return (bytes - 1) / kGrain; }
std::size_t class_size(std::size_t c) noexcept { return (c + 1) * kGrain; }

}  // namespace

void* take(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  if (void* block = kept.head[c]) {
    kept.head[c] = *static_cast<void**>(block);
    kept.bytes -= class_size(c);
    return block;
  }
  return ::operator new(class_size(c));
}

void give(void* block, std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) {
    ::operator delete(block, bytes);
    return;
  }
  const std::size_t c = class_of(bytes);
  const std::size_t size = class_size(c);
  if (kKeep && !kept.closed && kept.bytes + size <= kKeptBytes) {
    if (!kept.armed) arm();
    *static_cast<void**>(block) = kept.head[c];
    kept.head[c] = block;
    kept.bytes += size;
    return;
  }
  ::operator delete(block, size);
}

}  // namespace storage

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

std::string JsonError::message() const { return std::string(json::message(kind())); }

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

// The value of a literal with a fraction or an exponent when it can be had
// exactly with one rounding: at most 15 significant digits (an exact double)
// scaled by a power of ten from 1e-22 to 1e22 (exact doubles too), so one
// multiplication or division rounds to the nearest double, as from_chars
// does. Nothing for any other literal (integers included).
std::optional<double> exact_float(const char* p, const char* const e) noexcept {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = p != e && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  int significant = 0;
  int scale = 0;
  const auto digit = [&](char c) {
    m = m * 10 + static_cast<std::uint64_t>(c - '0');
    if (m != 0) ++significant;
  };
  for (; p != e && ascii::is_digit(*p) && significant <= 15; ++p) digit(*p);
  bool marked = false;
  if (p != e && *p == '.') {
    marked = true;
    for (++p; p != e && ascii::is_digit(*p) && significant <= 15; ++p) {
      digit(*p);
      --scale;
    }
  }
  if (p != e && (*p == 'e' || *p == 'E')) {
    marked = true;
    ++p;
    bool minus = false;
    if (p != e && (*p == '+' || *p == '-')) minus = *p++ == '-';
    int x = 0;
    for (int n = 0; p != e && ascii::is_digit(*p); ++p, ++n) {
      if (n == 4) return std::nullopt;
      x = x * 10 + (*p - '0');
    }
    scale += minus ? -x : x;
  }
  if (!marked || p != e || significant > 15 || scale < -22 || scale > 22) return std::nullopt;
  double d = static_cast<double>(m);
  d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
  return negative ? -d : d;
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
  if (const std::optional<double> d = exact_float(b, e)) return of_float(*d);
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

// Builds a Json from the reader's events; refuses repeated names, non-finite
// numbers and nesting past the depth budget by ending the parse early.
//
// Finished values wait on one shared stack until their container closes, and
// each container is then built in one allocation of its exact size; member
// names wait on a stack of their own beside them, as views of their decoded
// bytes in the reader's buffer, which outlives the parse.
class Builder {
 public:
  enum class Stop { None, RepeatedMember, NonFinite, TooDeep, NotJson };

  struct Frame {
    bool is_object;
    std::size_t value_start;
    std::size_t key_start;
    std::unique_ptr<std::unordered_set<std::string_view>> names;
  };
  // The stacks, kept per thread between parses so that their memory is
  // reused; large ones are given back after a parse (see release()).
  struct Stacks {
    std::vector<Frame> frames;
    std::vector<Json> values;
    std::vector<std::string_view> keys;
  };

  // `text` is the text being read; the reader reads `stream`, over a copy
  // of it in which number literals may have been tamed (see
  // with_numbers_tamed).
  Builder(Stacks& stacks, std::string_view text, rapidjson::InsituStringStream& stream)
      : frames_(stacks.frames), values_(stacks.values), keys_(stacks.keys), text_(text),
        stream_(stream), buffer_(stream.head_) {
    frames_.clear();
    values_.clear();
    keys_.clear();
  }
  ~Builder() {
    frames_.clear();
    values_.clear();
    keys_.clear();
    constexpr std::size_t kKeep = 1 << 14;
    if (values_.capacity() > kKeep) std::vector<Json>().swap(values_);
    if (keys_.capacity() > kKeep) std::vector<std::string_view>().swap(keys_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bool Null() { return add(); }
  bool Bool(bool b) { return add(b); }
  // With numbers taken as raw text the reader calls RawNumber only; these are
  // here for completeness of the handler concept.
  bool Int(int i) { return add(Json::integer(i)); }
  bool Uint(unsigned u) { return add(Json::unsigned_integer(u)); }
  bool Int64(std::int64_t i) { return add(Json::integer(i)); }
  bool Uint64(std::uint64_t u) { return add(Json::unsigned_integer(u)); }
  bool Double(double d) {
    if (!std::isfinite(d)) return stop(Stop::NonFinite);
    return add(Json::floating(d));
  }
  // Reading in place, the literal stands at its own offset in the buffer.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    const std::optional<Number> n =
        Number::of_literal(text_.substr(static_cast<std::size_t>(s - buffer_), len));
    if (!n) return stop(Stop::NonFinite);
    return add(*n);
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (escaped(s, len) && holds_surrogate(std::string_view(s, len))) return lone_surrogate(s);
    return add(std::string(s, len));
  }
  bool StartObject() { return open(true); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    Frame& f = frames_.back();
    std::string_view name(s, len);
    if (escaped(s, len) && holds_surrogate(name)) return lone_surrogate(s);
    if (f.names) {
      if (!f.names->emplace(name).second) return repeated(name);
    } else {
      for (std::size_t i = f.key_start; i < keys_.size(); ++i) {
        if (keys_[i] == name) return repeated(name);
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
  bool EndObject(rapidjson::SizeType) {
    const Frame& f = frames_.back();
    const std::size_t n = values_.size() - f.value_start;
    Object object;
    object.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      object.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys_[f.key_start + i]),
                          std::forward_as_tuple(std::move(values_[f.value_start + i])));
    }
    values_.resize(f.value_start);
    keys_.resize(f.key_start);
    frames_.pop_back();
    return add(Json(std::move(object)));
  }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) {
    const Frame& f = frames_.back();
    Array array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(f.value_start)),
                std::make_move_iterator(values_.end()));
    values_.resize(f.value_start);
    frames_.pop_back();
    return add(Json(std::move(array)));
  }

  Stop stopped() const { return stop_; }
  const std::string& path() const { return path_; }
  // Stop::NotJson: where in the text.
  std::size_t stopped_at() const { return stopped_at_; }
  Json take() { return std::move(values_.front()); }

 private:
  bool stop(Stop s) {
    stop_ = s;
    return false;
  }

  // Whether the string just read, decoded in place to `len` bytes at `s`,
  // held an escape: its text then ran longer than its bytes. (The stream
  // stands past its closing quotation mark.) Bytes copied as they are come
  // from valid UTF-8, which never encodes a surrogate.
  bool escaped(const char* s, rapidjson::SizeType len) const {
    return stream_.Tell() - 1 - static_cast<std::size_t>(s - buffer_) != len;
  }

  // Strings are unescaped in place, from the first byte after their opening
  // quotation mark on; the escape is found in the text from there.
  bool lone_surrogate(const char* decoded) {
    stopped_at_ = surrogate_escape(text_, static_cast<std::size_t>(decoded - buffer_));
    return stop(Stop::NotJson);
  }

  bool open(bool is_object) {
    if (frames_.size() + 1 >= kDepthBudget) return stop(Stop::TooDeep);
    frames_.push_back(Frame{is_object, values_.size(), keys_.size(), nullptr});
    return true;
  }

  template <class... A>
  bool add(A&&... a) {
    values_.emplace_back(std::forward<A>(a)...);
    return true;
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
    path_ = std::move(path);
    return stop(Stop::RepeatedMember);
  }

  std::vector<Frame>& frames_;
  std::vector<Json>& values_;
  std::vector<std::string_view>& keys_;
  std::string_view text_;
  rapidjson::InsituStringStream& stream_;
  const char* buffer_;
  Stop stop_ = Stop::None;
  std::string path_;
  std::size_t stopped_at_ = 0;
};

// The most a thread keeps of the buffer that holds its copy of the text.
constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 20;

[[nodiscard]] JsonError not_json_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{JsonError::NotJson{line, offset - line_start + 1}};
}

}  // namespace

std::expected<Json, JsonError> Json::parse(std::string_view text) {
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  // The reader unescapes strings in place in a private copy of the text, so
  // each string is copied once, into its value; the copy's buffer is kept per
  // thread, up to kKeptBufferBytes, so that reading record after record does
  // not fault in fresh pages each time.
  thread_local std::string buffer;
  buffer.assign(text);
  struct GiveBack {
    ~GiveBack() {
      if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
    }
  } give_back;
  thread_local Builder::Stacks stacks;
  // A finite literal that the reader refuses by its spelling sends the text
  // through once more with its literals tamed (see with_numbers_tamed).
  for (bool tamed = false;; tamed = true) {
    rapidjson::InsituStringStream stream(buffer.data());
    rapidjson::Reader reader;
    Builder builder(stacks, text, stream);
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (!result.IsError()) {
      // Only white space may follow the value (a NUL byte is not an end here).
      std::size_t i = stream.Tell();
      while (i < text.size() && is_space(text[i])) ++i;
      if (i != text.size()) return std::unexpected(not_json_at(text, i));
      return builder.take();
    }
    switch (builder.stopped()) {
      case Builder::Stop::RepeatedMember:
        return std::unexpected(JsonError{JsonError::RepeatedMember{builder.path()}});
      case Builder::Stop::NonFinite:
        return std::unexpected(JsonError{JsonError::NonFinite{}});
      case Builder::Stop::TooDeep:
        return std::unexpected(JsonError{JsonError::TooDeep{}});
      case Builder::Stop::NotJson:
        return std::unexpected(not_json_at(text, builder.stopped_at()));
      case Builder::Stop::None:
        break;
    }
    if (result.Code() != rapidjson::kParseErrorNumberTooBig) {
      return std::unexpected(not_json_at(text, result.Offset()));
    }
    const TooBig literal = too_big_at(text, result.Offset());
    switch (literal.kind) {
      case TooBig::Kind::NonFinite:
        return std::unexpected(JsonError{JsonError::NonFinite{}});
      case TooBig::Kind::Finite:
        // A tamed text holds no such literal; the check keeps the loop finite.
        if (tamed) return std::unexpected(not_json_at(text, literal.at));
        buffer = with_numbers_tamed(text);
        break;
      case TooBig::Kind::NotJson:
        return std::unexpected(not_json_at(text, literal.at));
    }
  }
}

// ---- writing ----------------------------------------------------------------

namespace {

// True when one of the eight bytes of `w` needs an escape: below 0x20, `"`
// or `\`. Bytes from 0x80 up never match, so UTF-8 passes through.
bool needs_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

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
