// The one JSON value of the system, its parser and its compact writer.
//
// The compact text written here is hashed into question digests and cache
// keys and sent on the wire, so its bytes are fixed: members in stored order,
// no white space, the string escapes and float forms documented on Writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_shape.h"
namespace velquorin::core::json {

// A JSON number, classified once from its literal: a non-negative integer
// (unsigned 64-bit), a negative integer (signed 64-bit, always below zero) or
// a finite double. An integer never equals a float; floats compare as doubles.
class Number {
 public:
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };

  static Number of_unsigned(std::uint64_t v) noexcept { return Number(Kind::Unsigned, v); }
  // `v` must be below zero; use of_unsigned for the rest.
  static Number of_negative(std::int64_t v) noexcept { return Number(Kind::Negative, v); }
  // `v` must be finite: no code path stores NaN or an infinity.
  static Number of_float(double v) noexcept { return Number(Kind::Float, v); }
  // A whole number of either sign.
  static Number of_integer(std::int64_t v) noexcept {
    return v < 0 ? of_negative(v) : of_unsigned(static_cast<std::uint64_t>(v));
  }
  // The number a JSON number literal stands for (`literal` must follow the
  // RFC 8259 number grammar), classified as Json::parse classifies it: an
  // integer literal that fits its kind is an integer, "-0" and every other
  // literal a float. Nothing when the literal is too large for a double; one
  // too small for a double is zero of its sign.
  static std::optional<Number> of_literal(std::string_view literal) noexcept;

  Kind kind() const noexcept { return kind_; }
  std::uint64_t as_unsigned() const noexcept { return u_; }
  std::int64_t as_negative() const noexcept { return i_; }
  double as_float() const noexcept { return f_; }
  // The value as a double, whatever the kind (integers may round).
  double to_double() const noexcept;

  friend bool operator==(const Number& a, const Number& b) noexcept;

 private:
  Number(Kind k, std::uint64_t v) noexcept : kind_(k), u_(v) {}
  Number(Kind k, std::int64_t v) noexcept : kind_(k), i_(v) {}
  Number(Kind k, double v) noexcept : kind_(k), f_(v) {}
  Kind kind_;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
  };
};

namespace storage {
// The blocks behind arrays and objects. A thread keeps the small blocks it
// frees (a few MiB in all) and hands them out again, so that reading record
// after record reuses the memory of the records before it instead of going
// back to the heap for every container. Each block is its own allocation:
// any thread may free it, and a value never points into storage that
// another value owns.
void* take(std::size_t bytes);
void give(void* block, std::size_t bytes) noexcept;
}  // namespace storage

// The allocator of json::Array and json::Object: stateless, so containers
// copy, move and swap as with the standard allocator.
template <class T>
struct Storage {
  using value_type = T;
  Storage() noexcept = default;
  template <class U>
  Storage(const Storage<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(storage::take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { storage::give(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const Storage&, const Storage<U>&) noexcept {
    return true;
  }
};

class Json;
using Array = std::vector<Json, Storage<Json>>;
using Member = std::pair<std::string, Json>;
// An object is an ordered list of members, kept in document order.
using Object = std::vector<Member, Storage<Member>>;

// Why a text was not read as JSON. The display text (message()) is fixed per
// kind; the path and the position are extra facts for callers that word
// their own messages.
// The rules every JSON reader of the system shares (the value reader here,
// the reply reader, the settings document reader), in one place so that
// they cannot drift apart.
//
// The depth budget: entering an array or object takes one, and the entry
// that brings it to zero fails, so 127 levels are read.
inline constexpr std::size_t kDepthBudget = 128;
// JSON's white space (RFC 8259): space, tab, line feed, carriage return.
constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct [[nodiscard]] JsonError {
  enum class Kind : std::uint8_t { RepeatedMember, NonFinite, TooDeep, NotJson };
  // Where the repeated name stands, e.g. "list[0][0].k".
  struct RepeatedMember {
    std::string path;
    friend bool operator==(const RepeatedMember&, const RepeatedMember&) = default;
  };
  struct NonFinite {
    friend bool operator==(const NonFinite&, const NonFinite&) = default;
  };
  struct TooDeep {
    friend bool operator==(const TooDeep&, const TooDeep&) = default;
  };
  // Where reading stopped, both counted from 1; the column counts bytes from
  // the start of the line.
  struct NotJson {
    std::uint64_t line;
    std::uint64_t column;
    friend bool operator==(const NotJson&, const NotJson&) = default;
  };
  using Value = std::variant<RepeatedMember, NonFinite, TooDeep, NotJson>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  // The kind's fixed sentence (json::message of the kind).
  std::string message() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};
static_assert(error_shape::ModuleError<JsonError>);
static_assert(error_shape::at_kind<JsonError, JsonError::RepeatedMember>(
    JsonError::Kind::RepeatedMember));
static_assert(error_shape::at_kind<JsonError, JsonError::NonFinite>(JsonError::Kind::NonFinite));
static_assert(error_shape::at_kind<JsonError, JsonError::TooDeep>(JsonError::Kind::TooDeep));
static_assert(error_shape::at_kind<JsonError, JsonError::NotJson>(JsonError::Kind::NotJson));

std::string_view message(JsonError::Kind kind) noexcept;

class Json {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

  Json() noexcept : v_(std::monostate{}) {}
  Json(std::nullptr_t) noexcept : v_(std::monostate{}) {}
  Json(bool b) noexcept : v_(b) {}
  // Numbers go through json::Number (or integer()/floating()), so that a
  // plain `Json(1)` cannot silently become a boolean.
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Json(T) = delete;
  Json(json::Number n) noexcept : v_(n) {}
  Json(std::string s) noexcept : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(json::Array a) noexcept : v_(std::move(a)) {}
  Json(json::Object o) noexcept : v_(std::move(o)) {}
  // Integers and finite floats; non-finite doubles must not be passed.
  static Json integer(std::int64_t v) noexcept { return Json(json::Number::of_integer(v)); }
  static Json unsigned_integer(std::uint64_t v) noexcept {
    return Json(json::Number::of_unsigned(v));
  }
  static Json floating(double v) noexcept { return Json(json::Number::of_float(v)); }

  // Reads exactly one JSON value (RFC 8259) surrounded by optional white
  // space (space, tab, line feed, carriage return). `text` is valid UTF-8.
  // Refuses repeated member names in one object, numbers that are not finite
  // as doubles and nesting deeper than 127 arrays and objects.
  [[nodiscard]] static std::expected<Json, JsonError> parse(std::string_view text);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Boolean; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors; each must only be called on a value of its kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const json::Number& as_number() const { return std::get<json::Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const json::Array& as_array() const { return std::get<json::Array>(v_); }
  json::Array& as_array() { return std::get<json::Array>(v_); }
  const json::Object& as_object() const { return std::get<json::Object>(v_); }
  json::Object& as_object() { return std::get<json::Object>(v_); }

  // The value of the first member named `name` (byte for byte), or null
  // when there is none or this value is not an object.
  const Json* member(std::string_view name) const noexcept;

  // Appends the compact text of this value to `out`. Never fails.
  void serialize(std::string& out) const;

  friend bool operator==(const Json& a, const Json& b) noexcept;

 private:
  std::variant<std::monostate, bool, json::Number, std::string, json::Array, json::Object> v_;
};

// Joins a path segment in front of the path of a repeated member: a full stop
// goes between them unless `path` already begins with `[`.
std::string prefix_duplicate(std::string_view segment, std::string_view path);

// The compact writer behind serialize() and render::json_line. Containers are
// opened and closed explicitly; commas and colons are placed by the writer.
//
// Strings: `"` and `\` escaped with a backslash, U+0008/9/A/C/D as \b \t \n
// \f \r, every other character below U+0020 as \u00XX (lower-case hex);
// everything else, `/`, U+007F and non-ASCII included, as its bytes.
// Floats: the shortest digits that read back to the same double, positional
// for decimal exponents -5..15 with ".0" on whole values, else exponent form
// with a signed exponent (1e+16, 1.25e-7); -0.0 keeps its sign.
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  void null();
  void boolean(bool b);
  void unsigned_integer(std::uint64_t v);
  void integer(std::int64_t v);
  // A non-finite double is an error of the writer (see failed()).
  void floating(double v);
  // A non-finite double is written as null (probabilities and scores).
  void floating_or_null(double v);
  void number(const Number& n);
  void string(std::string_view s);
  // A member name inside an object; the member's value follows.
  void key(std::string_view name);
  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  // Writes a whole value.
  void value(const Json& v);
  // Marks the text as unusable; render::json_line then fails.
  void fail() noexcept { failed_ = true; }
  bool failed() const noexcept { return failed_; }

 private:
  void separate();
  std::string& out_;
  // One entry per open container: whether a value was written in it yet.
  std::vector<bool> first_;
  bool after_key_ = false;
  bool failed_ = false;
};

// Appends the shortest round-trip form of a finite double, as described on
// Writer.
void write_float(std::string& out, double v);
// Appends `s` as a JSON string literal, as described on Writer.
void write_string(std::string& out, std::string_view s);

// ---- rules shared by every reader of JSON text -------------------------------
//
// The system reads JSON in several places (Json::parse, the configuration
// document reader, the reply reader, and readers of its own files), each on
// RapidJSON's reader with handlers of its own. The reader accepts a few texts
// that are not JSON values this system can hold, and refuses a few that are;
// these helpers let every reader make the same correction:
//
// - Strings: RapidJSON refuses a lone high-surrogate escape ("\ud800") but
//   decodes a lone low one ("\udc00") into the bytes of that code point,
//   which are not UTF-8. A reader calls holds_surrogate() on each decoded
//   string and member name (a handler that returns false stops the reader);
//   a reader that reports positions finds the escape with surrogate_escape().
//   The text is then "not JSON" there, as for a lone high surrogate.
// - Numbers: RapidJSON refuses some finite literals as too big by their
//   spelling alone ("0e309", "-0e400", a 1 with 400 zeros and "e-400"). On
//   that error (kParseErrorNumberTooBig, at the literal's first byte) a
//   reader asks too_big_at() what the literal is; for a finite one it reads
//   with_numbers_tamed(text) instead, taking every number's literal from the
//   original text at the same offset and classifying it with
//   Number::of_literal, which refuses only magnitudes too large for a double.

// Whether `decoded`, a string as RapidJSON's reader decoded it from text
// that is valid UTF-8, holds a UTF-16 surrogate code point (which only a
// lone surrogate escape can produce).
bool holds_surrogate(std::string_view decoded) noexcept;

// The offset of the backslash of the first lone surrogate escape in the
// JSON string whose content begins at `from` in `text` (just after its
// opening quotation mark); the offset of its closing quotation mark (or the
// end of `text`) when it holds none.
std::size_t surrogate_escape(std::string_view text, std::size_t from) noexcept;

// What the number literal at `at` in `text` is, read by the JSON number
// grammar as RapidJSON's reader reads it, for a literal the reader refused
// as too big.
struct TooBig {
  enum class Kind : std::uint8_t {
    // A whole literal whose magnitude is too large for a double.
    NonFinite,
    // A literal that breaks the grammar (`at` is where the reader would have
    // stopped: after a "." or an exponent mark without digits).
    NotJson,
    // A whole literal of a finite value: read the tamed text instead.
    Finite,
  };
  Kind kind;
  std::size_t at;
};
TooBig too_big_at(std::string_view text, std::size_t at) noexcept;

// `text` with every number literal of three or more bytes outside strings
// replaced by one of the same length that RapidJSON's reader reads without
// fault ("0e0", "0e00", ...), so that tokens keep their offsets and the
// reader stops exactly where it would have stopped on `text` for any other
// fault. Readers take each number's literal from `text` itself.
std::string with_numbers_tamed(std::string_view text);

}  // namespace velquorin::core::json
