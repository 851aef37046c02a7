// Reading and decoding replies.
//
// A reply is read in two steps: RapidJSON's SAX reader checks the JSON and
// turns it into a flat list of tokens, each with the byte offset of one of
// its characters taken from the reader's stream position at the event; a
// small descent over those tokens then reads the records. The offsets give
// refusal positions and the exact byte spans of answers (from an opening
// bracket to its closing one).
#include "core/adapters/vantoline/response.h"

#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_set>

#include "core/ascii.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velquorin::core::adapters::vantoline::response {

namespace {

// ---- numbers ----------------------------------------------------------------

// A JSON number literal as the nearest double, read as Json::parse reads
// it; nothing when it is too large for one (an underflow gives zero of its
// sign).
std::optional<double> to_double(std::string_view t) noexcept {
  const std::optional<json::Number> n = json::Number::of_literal(t);
  if (!n) return std::nullopt;
  return n->to_double();
}

// ---- tokens -----------------------------------------------------------------

enum class Tok : std::uint8_t {
  Null,
  Bool,
  Number,
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
};

// Plain data: every field is set when a token is written. Offsets are 32
// bits wide: bodies past 4 GiB are refused before reading.
struct Token {
  Tok type;
  // String, Key: the decoded text. Where it stands in the body unchanged it
  // is taken from there, else from the tape's store of decoded texts.
  bool stored;
  // Number: written as an unsigned integer that fits 64 bits (`count`);
  // otherwise its value is `number`.
  bool whole;
  // Number: finite as a double.
  bool finite;
  // Byte offset of a character of the token: the bracket of a begin or end
  // token, the first character of a number or string (the last one where
  // the reader reports only the end).
  std::uint32_t at;
  union {
    // String, Key: where the text starts.
    std::uint32_t text;
    // BeginObject, BeginArray: index of the matching end token.
    std::uint32_t match;
  };
  std::uint32_t len;
  union {
    double number;
    std::uint64_t count;
  };
};

// A number token's value as a double.
double value_of(const Token& t) noexcept {
  return t.whole ? static_cast<double>(t.count) : t.number;
}

// A growable array of tokens written in place (a vector's out-of-line
// append costs more than the rest of recording a token).
class TokenBuffer {
 public:
  // A new token with every field at its neutral value. Kept inline in the
  // reader's event handlers: it runs once per token.
  [[gnu::always_inline]] Token& push(Tok type, std::size_t at) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    Token& t = data_[size_++];
    t.type = type;
    t.stored = false;
    t.whole = false;
    t.finite = true;
    t.at = static_cast<std::uint32_t>(at);
    t.text = 0;
    t.len = 0;
    t.count = 0;
    return t;
  }
  void clear() noexcept { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  Token& operator[](std::size_t i) noexcept { return data_[i]; }
  const Token& operator[](std::size_t i) const noexcept { return data_[i]; }
  void release() noexcept {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t at_least) {
    const std::size_t capacity = std::max(at_least, 2 * capacity_ + 16);
    auto data = std::make_unique_for_overwrite<Token[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_ * sizeof(Token));
    data_ = std::move(data);
    capacity_ = capacity;
  }
  std::unique_ptr<Token[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A stream whose position stays exact while the handler runs. RapidJSON
// reads strings and numbers from a copy of streams marked for copy
// optimisation and writes it back only after the event, so during a String
// or RawNumber event their position is still the token's first character.
// This stream is used only where the body had to be tamed (see below), and
// the position is then just past the token.
struct PlaceStream : rapidjson::StringStream {
  using rapidjson::StringStream::StringStream;
};

bool is_number_byte(char c) noexcept {
  return ascii::is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

// The opening quotation mark of the string that closes at `close`: the
// nearest quotation mark before it that no backslash escapes (an even run of
// backslashes before it).
std::size_t opening_quote(std::string_view body, std::size_t close) noexcept {
  std::size_t i = close;
  while (i-- > 0) {
    if (body[i] != '"') continue;
    std::size_t run = 0;
    while (run < i && body[i - 1 - run] == '\\') ++run;
    if (run % 2 == 0) return i;
  }
  return 0;
}

bool has_backslash(const char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '\\') return true;
  }
  return false;
}

using json::kDepthBudget;

// Records the reader's events as tokens. A text that stands unchanged in
// the body is taken from there; one with escapes is copied into one store,
// so tokens need no pointers into the reader's transient buffers.
template <class Stream>
class Tape {
 public:
  static constexpr bool kExact = std::is_same_v<Stream, PlaceStream>;

  Tape(Stream& stream, std::string_view body, TokenBuffer& tokens, std::string& texts)
      : stream_(stream), body_(body), tokens_(tokens), texts_(texts) {}

  bool Null() { return add(Tok::Null, stream_.Tell() - 1); }
  bool Bool(bool) { return add(Tok::Bool, stream_.Tell() - 1); }
  // Integers as RapidJSON reads them: an unsigned one is a count; "-0" is
  // the only literal that gives Int(0).
  bool Int(int v) { return number(v == 0 ? -0.0 : static_cast<double>(v)); }
  bool Int64(std::int64_t v) { return number(static_cast<double>(v)); }
  bool Uint(unsigned v) { return count(v); }
  bool Uint64(std::uint64_t v) { return count(v); }
  bool Double(double v) {
    if constexpr (!kExact) {
      // RapidJSON's quick conversion is exact for a significand of at most
      // 15 digits scaled by at most 10^22, which every literal of at most
      // 15 characters without an exponent is; any other is read again,
      // correctly rounded. The position is still the literal's first byte.
      const std::size_t at = stream_.Tell();
      std::size_t end = at;
      bool exponent = false;
      while (end < body_.size() && is_number_byte(body_[end])) {
        exponent = exponent || body_[end] == 'e' || body_[end] == 'E';
        ++end;
      }
      if (exponent || end - at > 15) {
        Token& t = tokens_.push(Tok::Number, at);
        const auto d = to_double(body_.substr(at, end - at));
        t.finite = d.has_value();
        t.number = d.value_or(0);
        return true;
      }
    }
    return number(v);
  }
  // Only where the body had to be tamed: the literal is read from the body.
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    const std::size_t at = stream_.Tell() - len;
    const std::string_view literal = body_.substr(at, len);
    Token& t = tokens_.push(Tok::Number, at);
    const std::optional<json::Number> n = json::Number::of_literal(literal);
    if (!n) {
      t.finite = false;
    } else if (n->kind() == json::Number::Kind::Unsigned) {
      t.whole = true;
      t.count = n->as_unsigned();
    } else {
      t.number = n->to_double();
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) { return string(Tok::String, s, len); }
  bool Key(const char* s, rapidjson::SizeType len, bool) { return string(Tok::Key, s, len); }
  bool StartObject() { return open(Tok::BeginObject); }
  bool EndObject(rapidjson::SizeType) { return close(Tok::EndObject); }
  bool StartArray() { return open(Tok::BeginArray); }
  bool EndArray(rapidjson::SizeType) { return close(Tok::EndArray); }

  // Where a lone surrogate escape stopped the reading, if one did.
  std::optional<std::size_t> surrogate() const noexcept { return surrogate_; }

 private:
  bool add(Tok type, std::size_t at) {
    tokens_.push(type, at);
    return true;
  }
  bool number(double v) {
    tokens_.push(Tok::Number, stream_.Tell()).number = v;
    return true;
  }
  bool count(std::uint64_t v) {
    Token& t = tokens_.push(Tok::Number, stream_.Tell());
    t.whole = true;
    t.count = v;
    return true;
  }
  bool in_body(Tok type, std::size_t offset, std::size_t len, std::size_t at) {
    Token& t = tokens_.push(type, at);
    t.text = static_cast<std::uint32_t>(offset);
    t.len = static_cast<std::uint32_t>(len);
    return true;
  }
  bool string(Tok type, const char* s, std::size_t len) {
    if constexpr (!kExact) {
      // The position is the opening quotation mark. Without a backslash
      // before the closing mark, the body holds the text unchanged.
      const std::size_t first = stream_.Tell() + 1;
      if (first + len < body_.size() && body_[first + len] == '"' &&
          !has_backslash(body_.data() + first, len)) {
        return in_body(type, first, len, first - 1);
      }
    }
    if (json::holds_surrogate(std::string_view(s, len))) {
      // The escape is found in the body from the string's opening quotation
      // mark on: the stream stands on it, or just past the closing one.
      const std::size_t open = kExact ? opening_quote(body_, stream_.Tell() - 1) : stream_.Tell();
      surrogate_ = json::surrogate_escape(body_, open + 1);
      return false;
    }
    Token& t = tokens_.push(type, kExact ? stream_.Tell() - 1 : stream_.Tell());
    t.stored = true;
    t.text = static_cast<std::uint32_t>(texts_.size());
    t.len = static_cast<std::uint32_t>(len);
    texts_.append(s, len);
    return true;
  }
  bool open(Tok type) {
    if (open_.size() + 1 >= kDepthBudget) return false;
    open_.push_back(static_cast<std::uint32_t>(tokens_.size()));
    return add(type, stream_.Tell() - 1);
  }
  bool close(Tok type) {
    tokens_[open_.back()].match = static_cast<std::uint32_t>(tokens_.size());
    open_.pop_back();
    return add(type, stream_.Tell() - 1);
  }

  Stream& stream_;
  std::string_view body_;
  TokenBuffer& tokens_;
  std::string& texts_;
  std::vector<std::uint32_t> open_;
  std::optional<std::size_t> surrogate_;
};

[[nodiscard]] Refusal refusal_at(std::string_view body, std::size_t offset) {
  if (offset > body.size()) offset = body.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Refusal{line, offset - line_start + 1};
}

// The offset of the first byte that does not belong to well-formed UTF-8,
// or nothing. Runs of ASCII are passed eight bytes at a time.
std::optional<std::size_t> bad_utf8(std::string_view s) noexcept {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Sequence seq = utf8::sequence_at(s, i);
    if (!seq.complete) return i;
    i += seq.length;
  }
  return std::nullopt;
}

// ---- names --------------------------------------------------------------------

// Name tests written so that the compiler compares fixed sizes inline.
template <std::size_t N>
bool is(std::string_view s, const char (&literal)[N]) noexcept {
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}
bool same(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Names seen in one object. Wire names go into a table by place; other
// names into a short list, or a hash set once the list grows.
class Names {
 public:
  // False when `name` was seen before. `place` receives the name's wire
  // place, if it has one.
  bool insert(std::string_view name, std::optional<std::uint64_t>* place_out = nullptr) {
    const auto place = wire_place(name);
    if (place_out) *place_out = place;
    if (place && *place < kPlaceTable) {
      if (*place >= places_.size()) {
        places_.resize(std::max<std::size_t>(
            {static_cast<std::size_t>(*place + 1), 2 * places_.size(), std::size_t{128}}));
      }
      if (places_[*place]) return false;
      places_[*place] = 1;
      return true;
    }
    if (set_) return set_->insert(name).second;
    for (std::size_t i = 0; i < listed_; ++i) {
      if (same(list_[i], name)) return false;
    }
    if (listed_ < list_.size()) {
      list_[listed_++] = name;
      return true;
    }
    set_.emplace(list_.begin(), list_.end());
    return set_->insert(name).second;
  }

 private:
  static constexpr std::uint64_t kPlaceTable = 1 << 16;
  std::vector<std::uint8_t> places_;
  // Short objects are checked against a list, long ones through a set.
  std::array<std::string_view, 16> list_;
  std::size_t listed_ = 0;
  std::optional<std::unordered_set<std::string_view>> set_;
};

// ---- records ----------------------------------------------------------------

enum class Kind : std::uint8_t { Noul, Choice, Score, Other };

Kind kind_of(std::string_view type) noexcept {
  if (is(type, "noul")) return Kind::Noul;
  if (is(type, "choice")) return Kind::Choice;
  if (is(type, "score")) return Kind::Score;
  return Kind::Other;
}

// Probabilities as read: `count` members from the token `first` on, each a
// key token followed by a finite number token, no name repeated.
struct ProbabilitiesView {
  std::size_t first = 0;
  std::size_t count = 0;
};

// One answer as read, borrowing the tokens.
struct AnswerView {
  Kind kind = Kind::Other;
  std::optional<double> noul;
  std::optional<ProbabilitiesView> probabilities;
  std::optional<double> confidence;
};

// The tokens of a reply and their texts, for the reader, sinks and
// decoders.
struct Tokens {
  std::string_view body;
  const std::string& texts;
  const TokenBuffer& t;

  std::string_view text(const Token& k) const noexcept {
    return std::string_view((k.stored ? texts.data() : body.data()) + k.text, k.len);
  }
  std::string_view name(const ProbabilitiesView& p, std::size_t j) const noexcept {
    return text(t[p.first + 2 * j]);
  }
  double value(const ProbabilitiesView& p, std::size_t j) const noexcept {
    return value_of(t[p.first + 2 * j + 1]);
  }
};

// A descent over the tokens that checks the reply's structure and hands
// what it reads to a sink: sink.model(text), sink.usage(usage),
// sink.reserve(answers) and sink.answer(name, wire place, view, span). Each reader
// starts at the token of its value and leaves `i_` just past it; a refusal
// records the offending token.
template <class Sink>
class Reader {
 public:
  Reader(const Tokens& tokens, Sink& sink) : tokens_(tokens), t_(tokens.t), sink_(sink) {}

  bool reply() {
    const Token& open = t_[i_];
    if (open.type == Tok::BeginObject) {
      ++i_;
      bool model = false, answers = false, usage = false;
      while (t_[i_].type == Tok::Key) {
        const std::string_view key = text(t_[i_]);
        if (is(key, "model")) {
          if (model) return fail();
          model = true;
          ++i_;
          if (!model_of()) return false;
        } else if (is(key, "answers")) {
          if (answers) return fail();
          answers = true;
          ++i_;
          if (!answer_map()) return false;
        } else if (is(key, "usage")) {
          if (usage) return fail();
          usage = true;
          ++i_;
          if (!usage_of()) return false;
        } else {
          ++i_;
          skip(false);
        }
      }
      if (!model || !answers) return fail();
      ++i_;
      return true;
    }
    if (open.type == Tok::BeginArray) {
      ++i_;
      if (t_[i_].type == Tok::EndArray || !model_of()) return fail_if_ok();
      if (t_[i_].type == Tok::EndArray || !answer_map()) return fail_if_ok();
      if (t_[i_].type != Tok::EndArray && !usage_of()) return false;
      if (t_[i_].type != Tok::EndArray) return fail();
      ++i_;
      return true;
    }
    return fail();
  }

  std::size_t failed_at() const noexcept { return t_[fail_].at; }

  std::string_view text(const Token& t) const noexcept { return tokens_.text(t); }

 private:
  bool fail() {
    fail_ = i_;
    failed_ = true;
    return false;
  }
  // For chains where an earlier reader may already have failed.
  bool fail_if_ok() { return failed_ ? false : fail(); }

  // Steps over one value. With `check_numbers` every number inside must fit
  // a double.
  bool skip(bool check_numbers) {
    const Token& t = t_[i_];
    const std::size_t last =
        (t.type == Tok::BeginObject || t.type == Tok::BeginArray) ? t.match : i_;
    if (check_numbers) {
      for (std::size_t k = i_; k <= last; ++k) {
        if (t_[k].type == Tok::Number && !t_[k].finite) {
          i_ = k;
          return fail();
        }
      }
    }
    i_ = last + 1;
    return true;
  }

  bool model_of() {
    const Token& t = t_[i_];
    if (t.type != Tok::String) return fail();
    sink_.model(text(t));
    ++i_;
    return true;
  }

  bool number_or_null(std::optional<double>& out) {
    const Token& t = t_[i_];
    if (t.type == Tok::Null) {
      out.reset();
    } else if (t.type == Tok::Number) {
      if (!t.finite) return fail();
      out = value_of(t);
    } else {
      return fail();
    }
    ++i_;
    return true;
  }

  // An unsigned 64-bit integer written without sign, fraction or exponent.
  bool count(std::uint64_t& out) {
    const Token& t = t_[i_];
    if (t.type != Tok::Number || !t.whole) return fail();
    out = t.count;
    ++i_;
    return true;
  }

  bool usage_of() {
    const Token& t = t_[i_];
    if (t.type == Tok::Null) {
      ++i_;
      sink_.usage(std::nullopt);
      return true;
    }
    ResponseUsage u;
    if (t.type == Tok::BeginArray) {
      ++i_;
      if (t_[i_].type == Tok::EndArray || !count(u.input_tokens)) return fail_if_ok();
      if (t_[i_].type == Tok::EndArray || !count(u.output_tokens)) return fail_if_ok();
      if (t_[i_].type != Tok::EndArray) return fail();
      ++i_;
      sink_.usage(u);
      return true;
    }
    if (t.type != Tok::BeginObject) return fail();
    ++i_;
    bool input = false, output = false;
    while (t_[i_].type == Tok::Key) {
      const std::string_view key = text(t_[i_]);
      if (is(key, "input_tokens")) {
        if (input) return fail();
        input = true;
        ++i_;
        if (!count(u.input_tokens)) return false;
      } else if (is(key, "output_tokens")) {
        if (output) return fail();
        output = true;
        ++i_;
        if (!count(u.output_tokens)) return false;
      } else {
        ++i_;
        skip(false);
      }
    }
    if (!input || !output) return fail();
    ++i_;
    sink_.usage(u);
    return true;
  }

  // Probabilities: null, or an object of numbers with no repeated name.
  bool probabilities(std::optional<ProbabilitiesView>& out) {
    const Token& t = t_[i_];
    if (t.type == Tok::Null) {
      ++i_;
      out.reset();
      return true;
    }
    if (t.type != Tok::BeginObject) return fail();
    ProbabilitiesView view{i_ + 1, 0};
    ++i_;
    Names names;
    while (t_[i_].type == Tok::Key) {
      if (!names.insert(text(t_[i_]))) return fail();
      ++i_;
      const Token& v = t_[i_];
      if (v.type != Tok::Number || !v.finite) return fail();
      ++i_;
      ++view.count;
    }
    ++i_;
    out = view;
    return true;
  }

  // The members of an answer object once its type is known; `type_key` is
  // the token of the "type" member, which is passed over.
  bool members_of(std::size_t first, std::size_t type_key, AnswerView& a) {
    bool seen_n = false, seen_p = false, seen_c = false;
    const bool noul = a.kind == Kind::Noul;
    i_ = first;
    while (t_[i_].type == Tok::Key) {
      if (i_ == type_key) {
        i_ += 2;
        continue;
      }
      const std::string_view key = text(t_[i_]);
      bool ok;
      if (noul && is(key, "noul")) {
        if (seen_n) return fail();
        seen_n = true;
        ++i_;
        ok = number_or_null(a.noul);
      } else if (!noul && is(key, "probabilities")) {
        if (seen_p) return fail();
        seen_p = true;
        ++i_;
        ok = probabilities(a.probabilities);
      } else if (!noul && is(key, "confidence")) {
        if (seen_c) return fail();
        seen_c = true;
        ++i_;
        ok = number_or_null(a.confidence);
      } else {
        ++i_;
        ok = skip(true);
      }
      if (!ok) return false;
    }
    ++i_;
    return true;
  }

  bool answer(AnswerView& out) {
    const Token& open = t_[i_];
    if (open.type == Tok::BeginArray) return answer_array(out);
    if (open.type != Tok::BeginObject) return fail();
    const std::size_t first = i_ + 1;
    // Find the one "type" first: it may stand anywhere among the members.
    std::size_t type_key = 0;
    i_ = first;
    while (t_[i_].type == Tok::Key) {
      if (is(text(t_[i_]), "type")) {
        if (type_key != 0) return fail();
        type_key = i_;
        if (t_[i_ + 1].type != Tok::String) {
          ++i_;
          return fail();
        }
      }
      ++i_;
      skip(false);
    }
    if (type_key == 0) return fail();
    out.kind = kind_of(text(t_[type_key + 1]));
    if (out.kind == Kind::Other) {
      // Every other member is ignored, but its numbers must still fit.
      i_ = first - 1;
      return skip(true);
    }
    return members_of(first, type_key, out);
  }

  // [type] or [type, values...] with at most as many values as the type has
  // members.
  bool answer_array(AnswerView& out) {
    ++i_;
    if (t_[i_].type != Tok::String) return fail();
    out.kind = kind_of(text(t_[i_]));
    ++i_;
    const auto end = [&] { return t_[i_].type == Tok::EndArray; };
    switch (out.kind) {
      case Kind::Noul:
        if (!end() && !number_or_null(out.noul)) return false;
        break;
      case Kind::Choice:
      case Kind::Score:
        if (!end() && !probabilities(out.probabilities)) return false;
        if (!end() && !number_or_null(out.confidence)) return false;
        break;
      case Kind::Other:
        break;
    }
    if (!end()) return fail();
    ++i_;
    return true;
  }

  bool answer_map() {
    const Token& t = t_[i_];
    if (t.type != Tok::BeginObject) return fail();
    std::size_t members = 0;
    for (std::size_t k = i_ + 1; t_[k].type == Tok::Key; ++members) {
      const Token& v = t_[k + 1];
      k = (v.type == Tok::BeginObject || v.type == Tok::BeginArray) ? v.match + 1 : k + 2;
    }
    sink_.reserve(members);
    ++i_;
    Names names;
    while (t_[i_].type == Tok::Key) {
      const std::string_view name = text(t_[i_]);
      std::optional<std::uint64_t> place;
      if (!names.insert(name, &place)) return fail();
      ++i_;
      const Token& v = t_[i_];
      const std::size_t begin = v.at;
      AnswerView view;
      if (!answer(view)) return false;
      // An answer that reads is an object or an array: its span runs from
      // its opening bracket to the matching closing one.
      sink_.answer(name, place, view, Span{begin, t_[v.match].at + 1 - begin});
    }
    ++i_;
    return true;
  }

  // A copy of the three references, so that reading a text costs no more
  // than it would with them as members of the reader.
  const Tokens tokens_;
  const TokenBuffer& t_;
  Sink& sink_;
  std::size_t i_ = 0;
  std::size_t fail_ = 0;
  bool failed_ = false;
};

struct Scratch {
  std::string buffer;
  TokenBuffer tokens;
  std::string texts;

  static Scratch& for_this_thread() {
    thread_local Scratch scratch;
    return scratch;
  }
  // A rare large reply does not pin its memory to the thread.
  void release_if_large() {
    constexpr std::size_t kKeep = 1 << 20;
    if (buffer.capacity() > kKeep) std::string().swap(buffer);
    if (tokens.capacity() * sizeof(Token) > kKeep) tokens.release();
    if (texts.capacity() > kKeep) std::string().swap(texts);
  }
};

// Reads the body into tokens in the thread's scratch buffers.
[[nodiscard]] std::expected<void, Refusal> tokenize(std::string_view body, Scratch& scratch) {
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag;
  constexpr unsigned kTamedFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  if (body.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(refusal_at(body, body.size()));
  }
  // Checked here in one pass rather than string by string by the reader.
  if (const auto bad = bad_utf8(body)) return std::unexpected(refusal_at(body, *bad));

  // The reader needs a terminating NUL; a NUL inside the body ends its
  // reading there, and the check for trailing text refuses it.
  std::string& buffer = scratch.buffer;
  TokenBuffer& tokens = scratch.tokens;
  std::string& texts = scratch.texts;
  buffer.assign(body);
  tokens.reserve(body.size() / 4 + 16);
  std::size_t parsed_to = 0;
  std::optional<std::size_t> surrogate;
  const auto parse = [&]<class Stream, unsigned kWith>(std::type_identity<Stream>,
                                                        std::integral_constant<unsigned, kWith>) {
    tokens.clear();
    texts.clear();
    Stream stream(buffer.data());
    Tape<Stream> tape(stream, body, tokens, texts);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kWith>(stream, tape);
    parsed_to = stream.Tell();
    surrogate = tape.surrogate();
    return result;
  };
  rapidjson::ParseResult result = parse(std::type_identity<rapidjson::InsituStringStream>{},
                                        std::integral_constant<unsigned, kFlags>{});
  // RapidJSON refuses a number too large for a double wherever it stands,
  // and a few finite ones by their spelling, but outside the answers such a
  // number must pass (only syntax is checked there). Read again with every
  // literal tamed: token positions and lengths are unchanged, and the tape
  // takes every literal from the body itself.
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    buffer = json::with_numbers_tamed(body);
    result = parse(std::type_identity<PlaceStream>{},
                   std::integral_constant<unsigned, kTamedFlags>{});
  }
  if (result.IsError()) {
    std::size_t at = result.Offset();
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
      // Left untamed: a literal whose grammar breaks after digits enough to
      // be too big; the reading stops where the grammar breaks.
      at = json::too_big_at(body, at).at;
    } else if (result.Code() == rapidjson::kParseErrorTermination && surrogate) {
      at = *surrogate;
    }
    return std::unexpected(refusal_at(body, at));
  }
  std::size_t i = parsed_to;
  while (i < body.size() && json::is_space(body[i])) ++i;
  if (i != body.size()) return std::unexpected(refusal_at(body, i));
  return {};
}

// Keeps the thread's buffers for the next reply, unless they grew large.
struct Release {
  Scratch& s;
  ~Release() { s.release_if_large(); }
};

// Builds the owned records.
struct ResponseSink {
  const Tokens& tokens;
  Response& r;
  std::vector<Span>* spans;

  void model(std::string_view m) { r.model.assign(m); }
  void usage(std::optional<ResponseUsage> u) { r.usage = u; }
  void reserve(std::size_t n) {
    r.answers.mutable_entries().reserve(n);
    if (spans) spans->reserve(n);
  }
  void answer(std::string_view name, std::optional<std::uint64_t>, const AnswerView& v,
              const Span& span) {
    std::optional<Unique<double>> p;
    if (v.probabilities) {
      auto& entries = p.emplace().mutable_entries();
      entries.reserve(v.probabilities->count);
      for (std::size_t j = 0; j < v.probabilities->count; ++j) {
        entries.emplace_back(std::string(tokens.name(*v.probabilities, j)),
                             tokens.value(*v.probabilities, j));
      }
    }
    ResponseAnswer a = Other{};
    switch (v.kind) {
      case Kind::Noul:
        a = Noul{v.noul};
        break;
      case Kind::Choice:
        a = Choice{std::move(p), v.confidence};
        break;
      case Kind::Score:
        a = Score{std::move(p), v.confidence};
        break;
      case Kind::Other:
        break;
    }
    r.answers.mutable_entries().emplace_back(std::string(name), std::move(a));
    if (spans) spans->push_back(span);
  }
};

// Keeps the answers as views, for a reply that is only checked.
struct ViewSink {
  struct Entry {
    std::optional<std::uint64_t> place;
    AnswerView view;
    Span span;
  };
  std::string_view model_text;
  std::optional<ResponseUsage> usage_read;
  std::vector<Entry> answers;

  void model(std::string_view m) { model_text = m; }
  void usage(std::optional<ResponseUsage> u) { usage_read = u; }
  void reserve(std::size_t n) { answers.reserve(n); }
  void answer(std::string_view, std::optional<std::uint64_t> place, const AnswerView& v,
              const Span& span) {
    answers.push_back(Entry{place, v, span});
  }
};

// ---- decoding -----------------------------------------------------------------

bool in_unit_range(double p) noexcept { return std::isfinite(p) && p >= 0.0 && p <= 1.0; }

// The shortest decimal text that reads back as `v`, never in exponent form.
std::string positional(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// One answer as the decoder sees it, over the owned records...
class OwnedAnswer {
 public:
  explicit OwnedAnswer(const ResponseAnswer& a) : a_(a) {}
  Kind kind() const noexcept { return static_cast<Kind>(a_.index()); }
  std::optional<double> noul() const noexcept { return std::get<Noul>(a_).noul; }
  bool has_probabilities() const noexcept { return probabilities() != nullptr; }
  std::size_t size() const noexcept { return probabilities()->size(); }
  std::string_view name(std::size_t j) const noexcept {
    return probabilities()->entries()[j].first;
  }
  double value(std::size_t j) const noexcept { return probabilities()->entries()[j].second; }
  std::optional<double> confidence() const noexcept {
    if (const auto* c = std::get_if<Choice>(&a_)) return c->confidence;
    return std::get<Score>(a_).confidence;
  }

 private:
  const Unique<double>* probabilities() const noexcept {
    const auto& p = std::holds_alternative<Choice>(a_) ? std::get<Choice>(a_).probabilities
                                                        : std::get<Score>(a_).probabilities;
    return p ? &*p : nullptr;
  }
  const ResponseAnswer& a_;
};

// ... and over views of the tokens.
class ViewAnswer {
 public:
  ViewAnswer(const AnswerView& a, const Tokens& t) : a_(a), t_(t) {}
  Kind kind() const noexcept { return a_.kind; }
  std::optional<double> noul() const noexcept { return a_.noul; }
  bool has_probabilities() const noexcept { return a_.probabilities.has_value(); }
  std::size_t size() const noexcept { return a_.probabilities->count; }
  std::string_view name(std::size_t j) const noexcept { return t_.name(*a_.probabilities, j); }
  double value(std::size_t j) const noexcept { return t_.value(*a_.probabilities, j); }
  std::optional<double> confidence() const noexcept { return a_.confidence; }

 private:
  const AnswerView& a_;
  const Tokens& t_;
};

// A full decode keeps each Answer; a check keeps only whether it decoded.
template <bool kBuild>
using Decodes = std::conditional_t<kBuild, answer::Answer, void>;
template <bool kBuild>
using Result = std::expected<Decodes<kBuild>, DecodeError>;

template <bool kBuild, class A>
[[nodiscard]] Result<kBuild> yes_no(const A* a, std::uint64_t k) {
  if (!a) return std::unexpected(DecodeError::at<DecodeError::Kind::MissingAnswer>(k));
  if (a->kind() != Kind::Noul) {
    return std::unexpected(DecodeError::at<DecodeError::Kind::WrongShape>(k));
  }
  const std::optional<double> p = a->noul();
  if (!p) return std::unexpected(DecodeError::at<DecodeError::Kind::MissingProbability>(k));
  if (!in_unit_range(*p)) return std::unexpected(DecodeError::at<DecodeError::Kind::OutOfRange>(k));
  if constexpr (kBuild) {
    return answer::Answer::yes_no(*p);
  } else {
    return {};
  }
}

// The level names a score answer keys its probabilities by: "0" to "n-1".
std::string_view level_key(std::size_t i, char (&buf)[24]) noexcept {
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The most options a question has.
constexpr std::size_t kMostLabels = 255;

template <Kind kWanted, bool kBuild, class A>
[[nodiscard]] Result<kBuild> distribution(const A* a, std::uint64_t k,
                                          const question::Labels& labels) {
  using K = DecodeError::Kind;
  constexpr bool kScore = kWanted == Kind::Score;
  if (!a) return std::unexpected(DecodeError::at<K::MissingAnswer>(k));
  if (a->kind() != kWanted) return std::unexpected(DecodeError::at<K::WrongShape>(k));
  if (!a->has_probabilities()) return std::unexpected(DecodeError::at<K::MissingProbability>(k));
  const std::size_t members = a->size();
  const std::size_t n = std::min(labels.size(), kMostLabels);

  // Find each expected member; replies usually list them in the question's
  // order, so the member after the last one found is tried first.
  std::array<double, kMostLabels> values;
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char buf[24];
    const std::string_view want = kScore ? level_key(i, buf) : std::string_view(labels[i].name);
    std::size_t found = members;
    if (next < members && same(a->name(next), want)) {
      found = next;
    } else {
      for (std::size_t j = 0; j < members; ++j) {
        if (same(a->name(j), want)) {
          found = j;
          break;
        }
      }
    }
    if (found == members) return std::unexpected(DecodeError::at<K::MissingProbability>(k));
    values[i] = a->value(found);
    next = found + 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!in_unit_range(values[i])) return std::unexpected(DecodeError::at<K::OutOfRange>(k));
  }
  // Every expected name is present and names do not repeat, so any further
  // member is one the question did not send.
  if (members != n) return std::unexpected(DecodeError::at<K::UnexpectedProbability>(k));
  const double tolerance = static_cast<double>(n) * 0x1p-52 + 0.01;
  const auto total_error = [&](double total) {
    return std::unexpected(DecodeError::distribution_total(k, positional(total), n, "0.01"));
  };
  const std::optional<double> confidence = a->confidence();
  if constexpr (kBuild) {
    std::vector<answer::Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) entries.push_back(answer::Entry{labels[i].name, values[i]});
    auto d = answer::Distribution::with_tolerance(std::move(entries), tolerance);
    if (!d) return total_error(d.error().total);
    if (confidence && !in_unit_range(*confidence)) {
      return std::unexpected(DecodeError::at<K::OutOfRange>(k));
    }
    auto built = kScore ? answer::Answer::new_score(std::move(*d), confidence)
                        : answer::Answer::new_choice(std::move(*d), confidence);
    if (!built) return std::unexpected(DecodeError::at<K::MissingProbability>(k));
    return std::move(*built);
  } else {
    // The distribution's own rule: the values summed in label order from
    // zero, refused when further from one than the tolerance (or NaN).
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += values[i];
    if (!(std::fabs(total - 1.0) <= tolerance)) return total_error(total);
    if (confidence && !in_unit_range(*confidence)) {
      return std::unexpected(DecodeError::at<K::OutOfRange>(k));
    }
    if (n == 0) return std::unexpected(DecodeError::at<K::MissingProbability>(k));
    return {};
  }
}

// Decodes (or checks) every question of a read reply whose answers stand
// at the wire places `place_of(e)` (the places of their names) and are seen
// through `answer_of(e)`, e < `answers`.
template <bool kBuild, class PlaceOf, class AnswerOf>
[[nodiscard]] std::expected<std::vector<Result<kBuild>>, DecodeError> decode_all(
    Questions questions, std::string_view model, std::size_t answers, PlaceOf place_of,
    AnswerOf answer_of, std::vector<std::size_t>* answer_of_wire) {
  if (text::is_blank(model)) return std::unexpected(DecodeError::no_model());
  std::size_t wires = 0;
  for (const question::Question* q : questions) wires += wire_count(*q);

  std::vector<std::size_t> local;
  std::vector<std::size_t>& by_wire = answer_of_wire ? *answer_of_wire : local;
  by_wire.assign(wires, kNoAnswer);
  for (std::size_t e = 0; e < answers; ++e) {
    const std::optional<std::uint64_t> place = place_of(e);
    if (!place || *place >= wires) return std::unexpected(DecodeError::unexpected_name());
    by_wire[*place] = e;
  }
  using A = decltype(answer_of(std::size_t{0}));
  const auto answer_at = [&](std::size_t k) -> std::optional<A> {
    if (by_wire[k] == kNoAnswer) return std::nullopt;
    return answer_of(by_wire[k]);
  };
  const auto ptr = [](const std::optional<A>& a) -> const A* { return a ? &*a : nullptr; };

  std::vector<Result<kBuild>> out;
  out.reserve(questions.size());
  std::size_t k = 0;
  bool any_answer = false;
  for (const question::Question* q : questions) {
    Result<kBuild> r = std::visit(
        [&](const auto& form) -> Result<kBuild> {
          using Q = std::decay_t<decltype(form)>;
          if constexpr (std::is_same_v<Q, question::Decide>) {
            return yes_no<kBuild>(ptr(answer_at(k)), k);
          } else if constexpr (std::is_same_v<Q, question::Choose>) {
            return distribution<Kind::Choice, kBuild>(ptr(answer_at(k)), k, form.options);
          } else if constexpr (std::is_same_v<Q, question::Score>) {
            return distribution<Kind::Score, kBuild>(ptr(answer_at(k)), k, form.levels);
          } else {
            // Every label is looked at; the first failing one decides.
            std::vector<answer::Entry> labels;
            if constexpr (kBuild) labels.reserve(form.labels.size());
            std::optional<DecodeError> first;
            for (std::size_t j = 0; j < form.labels.size(); ++j) {
              Result<true> one = yes_no<true>(ptr(answer_at(k + j)), k + j);
              if (!one) {
                if (!first) first = std::move(one.error());
              } else if (kBuild && !first) {
                labels.push_back(answer::Entry{form.labels[j].name,
                                               std::get<answer::YesNo>(one->shape()).yes});
              }
            }
            if (first) return std::unexpected(std::move(*first));
            if constexpr (kBuild) {
              return answer::Answer::tag(std::move(labels));
            } else {
              return {};
            }
          }
        },
        q->form());
    any_answer = any_answer || r.has_value();
    out.push_back(std::move(r));
    k += wire_count(*q);
  }
  if (!any_answer && !out.empty()) return std::unexpected(out.front().error());
  return out;
}

}  // namespace

std::expected<Response, Refusal> read(std::string_view body, std::vector<Span>* spans) {
  Scratch& scratch = Scratch::for_this_thread();
  const Release release{scratch};
  if (auto t = tokenize(body, scratch); !t) return std::unexpected(t.error());
  Response response;
  if (spans) spans->clear();
  const Tokens tokens{body, scratch.texts, scratch.tokens};
  ResponseSink sink{tokens, response, spans};
  Reader<ResponseSink> records(tokens, sink);
  if (!records.reply()) return std::unexpected(refusal_at(body, records.failed_at()));
  return response;
}

std::size_t wire_count(const question::Question& question) noexcept {
  const auto* t = std::get_if<question::Tag>(&question.form());
  return t ? t->labels.size() : 1;
}

std::expected<Decoded, DecodeError> decode_each(Questions questions, const Response& response,
                                                std::vector<std::size_t>* answer_of_wire) {
  const auto& entries = response.answers.entries();
  auto results = decode_all<true>(
      questions, response.model, entries.size(),
      [&](std::size_t e) { return wire_place(entries[e].first); },
      [&](std::size_t e) { return OwnedAnswer(entries[e].second); }, answer_of_wire);
  if (!results) return std::unexpected(std::move(results.error()));
  return Decoded{response.model, std::move(*results)};
}

namespace {

// The reply's records read from `body` into `sink`, through the calling
// thread's scratch (which the caller releases): the tokens the sink's views
// point into, or where the body could not be read.
std::expected<Tokens, DecodeError> read_records(std::string_view body, Scratch& scratch,
                                                ViewSink& sink) {
  if (auto t = tokenize(body, scratch); !t) {
    return std::unexpected(DecodeError::unreadable(t.error().line, t.error().column));
  }
  const Tokens tokens{body, scratch.texts, scratch.tokens};
  Reader<ViewSink> records(tokens, sink);
  if (!records.reply()) {
    const Refusal r = refusal_at(body, records.failed_at());
    return std::unexpected(DecodeError::unreadable(r.line, r.column));
  }
  return tokens;
}

}  // namespace

std::expected<Checked, CheckRefusal> check(Questions questions, std::string_view body) {
  Scratch& scratch = Scratch::for_this_thread();
  const Release release{scratch};
  ViewSink sink;
  const auto read = read_records(body, scratch, sink);
  if (!read) return std::unexpected(CheckRefusal{read.error(), std::nullopt});
  const Tokens& tokens = *read;
  std::vector<std::size_t> answer_of_wire;
  auto results = decode_all<false>(
      questions, sink.model_text, sink.answers.size(),
      [&](std::size_t e) { return sink.answers[e].place; },
      [&](std::size_t e) { return ViewAnswer(sink.answers[e].view, tokens); }, &answer_of_wire);
  if (!results) return std::unexpected(CheckRefusal{std::move(results.error()), sink.usage_read});

  Checked out{std::string(sink.model_text), sink.usage_read, {}};
  out.answers.reserve(questions.size());
  std::size_t wire = 0;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    auto& r = (*results)[i];
    if (r) {
      out.answers.emplace_back(sink.answers[answer_of_wire[wire]].span);
    } else {
      out.answers.emplace_back(std::unexpected(std::move(r.error())));
    }
    wire += wire_count(*questions[i]);
  }
  return out;
}

// read() then decode_each(), with the answers decoded straight from the
// tokens: nothing of the reply is copied but the answers built from it.
std::expected<reply::Reply, DecodeError> decode_questions(Questions questions,
                                                          std::string_view body) {
  Scratch& scratch = Scratch::for_this_thread();
  const Release release{scratch};
  ViewSink sink;
  const auto read = read_records(body, scratch, sink);
  if (!read) return std::unexpected(read.error());
  const Tokens& tokens = *read;
  auto results = decode_all<true>(
      questions, sink.model_text, sink.answers.size(),
      [&](std::size_t e) { return sink.answers[e].place; },
      [&](std::size_t e) { return ViewAnswer(sink.answers[e].view, tokens); }, nullptr);
  if (!results) return std::unexpected(std::move(results.error()));
  reply::Reply out;
  out.outcomes.reserve(results->size());
  for (auto& r : *results) {
    if (r) {
      out.outcomes.emplace_back(std::move(*r));
    } else {
      out.outcomes.emplace_back(r.error().cause());
    }
  }
  out.model = std::string(sink.model_text);
  out.usage = sink.usage_read;
  return out;
}

}  // namespace velquorin::core::adapters::vantoline::response
