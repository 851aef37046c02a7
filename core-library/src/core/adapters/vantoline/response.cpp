// Reading and decoding replies.
//
// A reply is read in two steps: RapidJSON's SAX reader checks the JSON and
// turns it into a flat list of tokens, each with the byte offset where it
// ends; a small descent over those tokens then reads the records. The
// offsets give refusal positions and the exact byte spans of answers.
#include "core/adapters/vantoline/response.h"

#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/text.h"

namespace velquorin::core::adapters::vantoline::response {

namespace {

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

struct Token {
  Tok type;
  // String, Key: the decoded text (stable in the parse buffer). Number: its
  // source text is the `len` bytes before `end`.
  const char* str;
  std::uint32_t len;
  // BeginObject, BeginArray: index of the matching end token.
  std::uint32_t match;
  // Byte offset just past the token's last character.
  std::size_t end;
};

// An in-place string stream whose position stays exact while the handler
// runs: RapidJSON reads a copy of streams marked for copy optimisation and
// writes it back only after the event, which would leave Tell() stale.
struct PlaceStream : rapidjson::InsituStringStream {
  using rapidjson::InsituStringStream::InsituStringStream;
};

// The nesting budget: entering an array or object takes one, and the entry
// that brings it to zero fails, so 127 levels are read.
constexpr std::size_t kDepthBudget = 128;

class Tape {
 public:
  Tape(PlaceStream& stream, std::vector<Token>& tokens) : stream_(stream), tokens_(tokens) {}

  bool Null() { return add(Tok::Null, nullptr, 0); }
  bool Bool(bool) { return add(Tok::Bool, nullptr, 0); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  // The text that RapidJSON passes for an in-place number does not point at
  // the number; the source bytes before the position are used instead.
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    return add(Tok::Number, nullptr, len);
  }
  bool String(const char* s, rapidjson::SizeType len, bool) { return add(Tok::String, s, len); }
  bool Key(const char* s, rapidjson::SizeType len, bool) { return add(Tok::Key, s, len); }
  bool StartObject() { return open(Tok::BeginObject); }
  bool EndObject(rapidjson::SizeType) { return close(Tok::EndObject); }
  bool StartArray() { return open(Tok::BeginArray); }
  bool EndArray(rapidjson::SizeType) { return close(Tok::EndArray); }

 private:
  bool add(Tok type, const char* s, std::uint32_t len) {
    tokens_.push_back(Token{type, s, len, 0, stream_.Tell()});
    return true;
  }
  bool open(Tok type) {
    if (open_.size() + 1 >= kDepthBudget) return false;
    open_.push_back(static_cast<std::uint32_t>(tokens_.size()));
    return add(type, nullptr, 0);
  }
  bool close(Tok type) {
    tokens_[open_.back()].match = static_cast<std::uint32_t>(tokens_.size());
    open_.pop_back();
    return add(type, nullptr, 0);
  }

  PlaceStream& stream_;
  std::vector<Token>& tokens_;
  std::vector<std::uint32_t> open_;
};

Refusal refusal_at(std::string_view body, std::size_t offset, bool after_token) {
  if (offset > body.size()) offset = body.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // After a token the position names its last character; otherwise the
  // character at `offset`.
  const std::size_t column = after_token && offset > line_start ? offset - line_start
                                                                 : offset - line_start + 1;
  return Refusal{line, column};
}

// ---- numbers ----------------------------------------------------------------

// Whether a decimal literal that did not fit a double overflowed (rather
// than underflowed): its leading significant digit stands at a positive
// power of ten.
bool overflows(std::string_view t) noexcept {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  long long int_digits = 0;
  long long frac_zeros = 0;
  bool seen = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0' || seen) {
      seen = true;
      ++int_digits;
    }
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (!seen) {
        if (t[i] == '0') {
          ++frac_zeros;
        } else {
          seen = true;
        }
      }
    }
  }
  if (!seen) return false;
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return (int_digits > 0 ? int_digits - 1 : -frac_zeros - 1) + exp > 0;
}

// A JSON number literal as the nearest double; nothing when it is too large
// for one (an underflow gives zero of its sign).
std::optional<double> to_double(std::string_view t) noexcept {
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(t)) return std::nullopt;
    return t[0] == '-' ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// ---- repeated names -------------------------------------------------------

// Names seen in one object. Wire names go into a table by place; other
// names into a short list, or a hash set once the list grows.
class Names {
 public:
  // False when `name` was seen before.
  bool insert(std::string_view name) {
    if (const auto place = wire_place(name); place && *place < kPlaceTable) {
      if (*place >= places_.size()) places_.resize(std::max<std::size_t>(*place + 1, 2 * places_.size()));
      if (places_[*place]) return false;
      places_[*place] = 1;
      return true;
    }
    if (set_) return set_->insert(name).second;
    for (std::string_view n : list_) {
      if (n == name) return false;
    }
    list_.push_back(name);
    if (list_.size() > kLinearScan) {
      set_.emplace(list_.begin(), list_.end());
      list_.clear();
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kPlaceTable = 1 << 16;
  static constexpr std::size_t kLinearScan = 16;
  std::vector<std::uint8_t> places_;
  std::vector<std::string_view> list_;
  std::optional<std::unordered_set<std::string_view>> set_;
};

// ---- records ----------------------------------------------------------------

// A descent over the tokens. Each reader starts at the token of its value
// and leaves `i_` just past it; a refusal records the offending token.
class Reader {
 public:
  Reader(std::string_view body, const std::vector<Token>& tokens, std::vector<Span>* spans)
      : body_(body), t_(tokens), spans_(spans) {}

  bool reply(Response& r) {
    const Token& open = t_[i_];
    if (open.type == Tok::BeginObject) {
      ++i_;
      bool model = false, answers = false, usage = false;
      while (t_[i_].type == Tok::Key) {
        const std::string_view key = text(t_[i_]);
        if (key == "model") {
          if (model) return fail();
          model = true;
          ++i_;
          if (!string(r.model)) return false;
        } else if (key == "answers") {
          if (answers) return fail();
          answers = true;
          ++i_;
          if (!answer_map(r.answers)) return false;
        } else if (key == "usage") {
          if (usage) return fail();
          usage = true;
          ++i_;
          if (!usage_of(r.usage)) return false;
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
      if (t_[i_].type == Tok::EndArray || !string(r.model)) return fail_if_ok();
      if (t_[i_].type == Tok::EndArray || !answer_map(r.answers)) return fail_if_ok();
      if (t_[i_].type != Tok::EndArray && !usage_of(r.usage)) return false;
      if (t_[i_].type != Tok::EndArray) return fail();
      ++i_;
      return true;
    }
    return fail();
  }

  std::size_t failed_at() const noexcept { return t_[fail_].end; }

 private:
  std::string_view text(const Token& t) const noexcept { return std::string_view(t.str, t.len); }
  std::string_view number_text(const Token& t) const noexcept {
    return body_.substr(t.end - t.len, t.len);
  }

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
        if (t_[k].type == Tok::Number && !to_double(number_text(t_[k]))) {
          i_ = k;
          return fail();
        }
      }
    }
    i_ = last + 1;
    return true;
  }

  bool string(std::string& out) {
    const Token& t = t_[i_];
    if (t.type != Tok::String) return fail();
    out.assign(t.str, t.len);
    ++i_;
    return true;
  }

  bool number_or_null(std::optional<double>& out) {
    const Token& t = t_[i_];
    if (t.type == Tok::Null) {
      out.reset();
    } else if (t.type == Tok::Number) {
      out = to_double(number_text(t));
      if (!out) return fail();
    } else {
      return fail();
    }
    ++i_;
    return true;
  }

  // An unsigned 64-bit integer written without sign, fraction or exponent.
  bool count(std::uint64_t& out) {
    const Token& t = t_[i_];
    if (t.type != Tok::Number) return fail();
    const std::string_view s = number_text(t);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s[0] == '-' || r.ec != std::errc() || r.ptr != s.data() + s.size()) return fail();
    ++i_;
    return true;
  }

  bool usage_of(std::optional<ResponseUsage>& out) {
    const Token& t = t_[i_];
    if (t.type == Tok::Null) {
      ++i_;
      out.reset();
      return true;
    }
    ResponseUsage u;
    if (t.type == Tok::BeginArray) {
      ++i_;
      if (t_[i_].type == Tok::EndArray || !count(u.input_tokens)) return fail_if_ok();
      if (t_[i_].type == Tok::EndArray || !count(u.output_tokens)) return fail_if_ok();
      if (t_[i_].type != Tok::EndArray) return fail();
      ++i_;
      out = u;
      return true;
    }
    if (t.type != Tok::BeginObject) return fail();
    ++i_;
    bool input = false, output = false;
    while (t_[i_].type == Tok::Key) {
      const std::string_view key = text(t_[i_]);
      if (key == "input_tokens") {
        if (input) return fail();
        input = true;
        ++i_;
        if (!count(u.input_tokens)) return false;
      } else if (key == "output_tokens") {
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
    out = u;
    return true;
  }

  // Probabilities: null, or an object of numbers with no repeated name.
  bool probabilities(std::optional<Unique<double>>& out) {
    const Token& t = t_[i_];
    if (t.type == Tok::Null) {
      ++i_;
      out.reset();
      return true;
    }
    if (t.type != Tok::BeginObject) return fail();
    auto& entries = out.emplace().mutable_entries();
    entries.reserve((t.match - i_) / 2);
    ++i_;
    Names names;
    while (t_[i_].type == Tok::Key) {
      const std::string_view name = text(t_[i_]);
      if (!names.insert(name)) return fail();
      ++i_;
      const Token& v = t_[i_];
      if (v.type != Tok::Number) return fail();
      const auto d = to_double(number_text(v));
      if (!d) return fail();
      entries.emplace_back(std::string(name), *d);
      ++i_;
    }
    ++i_;
    return true;
  }

  enum class Kind { Noul, Choice, Score, Other };
  static Kind kind_of(std::string_view type) noexcept {
    if (type == "noul") return Kind::Noul;
    if (type == "choice") return Kind::Choice;
    if (type == "score") return Kind::Score;
    return Kind::Other;
  }

  template <class T>
  bool distribution_member(std::string_view key, T& a, bool& seen_p, bool& seen_c) {
    if (key == "probabilities") {
      if (seen_p) return fail();
      seen_p = true;
      ++i_;
      return probabilities(a.probabilities);
    }
    if (key == "confidence") {
      if (seen_c) return fail();
      seen_c = true;
      ++i_;
      return number_or_null(a.confidence);
    }
    ++i_;
    return skip(true);
  }

  // The members of an answer object once its type is known; `type_key` is
  // the token of the "type" member, which is passed over.
  template <class T>
  bool distribution_members(std::size_t first, std::size_t type_key, T& a) {
    bool seen_p = false, seen_c = false;
    i_ = first;
    while (t_[i_].type == Tok::Key) {
      if (i_ == type_key) {
        i_ += 2;
        continue;
      }
      if (!distribution_member(text(t_[i_]), a, seen_p, seen_c)) return false;
    }
    ++i_;
    return true;
  }

  bool answer(ResponseAnswer& out) {
    const Token& open = t_[i_];
    if (open.type == Tok::BeginArray) return answer_array(out);
    if (open.type != Tok::BeginObject) return fail();
    const std::size_t first = i_ + 1;
    // Find the one "type" first: it may stand anywhere among the members.
    std::size_t type_key = 0;
    i_ = first;
    while (t_[i_].type == Tok::Key) {
      if (text(t_[i_]) == "type") {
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
    switch (kind_of(text(t_[type_key + 1]))) {
      case Kind::Noul: {
        Noul a;
        bool seen = false;
        i_ = first;
        while (t_[i_].type == Tok::Key) {
          if (i_ == type_key) {
            i_ += 2;
            continue;
          }
          if (text(t_[i_]) == "noul") {
            if (seen) return fail();
            seen = true;
            ++i_;
            if (!number_or_null(a.noul)) return false;
          } else {
            ++i_;
            if (!skip(true)) return false;
          }
        }
        ++i_;
        out = a;
        return true;
      }
      case Kind::Choice: {
        Choice a;
        if (!distribution_members(first, type_key, a)) return false;
        out = std::move(a);
        return true;
      }
      case Kind::Score: {
        Score a;
        if (!distribution_members(first, type_key, a)) return false;
        out = std::move(a);
        return true;
      }
      case Kind::Other:
        i_ = first - 1;
        if (!skip(true)) return false;
        out = Other{};
        return true;
    }
    return fail();
  }

  // [type] or [type, values...] with at most as many values as the type has
  // members.
  bool answer_array(ResponseAnswer& out) {
    ++i_;
    if (t_[i_].type != Tok::String) return fail();
    const Kind kind = kind_of(text(t_[i_]));
    ++i_;
    const auto end = [&] { return t_[i_].type == Tok::EndArray; };
    switch (kind) {
      case Kind::Noul: {
        Noul a;
        if (!end() && !number_or_null(a.noul)) return false;
        out = a;
        break;
      }
      case Kind::Choice:
      case Kind::Score: {
        std::optional<Unique<double>> p;
        std::optional<double> c;
        if (!end() && !probabilities(p)) return false;
        if (!end() && !number_or_null(c)) return false;
        if (kind == Kind::Choice) {
          out = Choice{std::move(p), c};
        } else {
          out = Score{std::move(p), c};
        }
        break;
      }
      case Kind::Other:
        out = Other{};
        break;
    }
    if (!end()) return fail();
    ++i_;
    return true;
  }

  bool answer_map(Unique<ResponseAnswer>& out) {
    const Token& t = t_[i_];
    if (t.type != Tok::BeginObject) return fail();
    auto& entries = out.mutable_entries();
    ++i_;
    Names names;
    while (t_[i_].type == Tok::Key) {
      const std::string_view name = text(t_[i_]);
      if (!names.insert(name)) return fail();
      ++i_;
      const Token& v = t_[i_];
      if (spans_ && (v.type == Tok::BeginObject || v.type == Tok::BeginArray)) {
        const std::size_t begin = v.end - 1;
        spans_->push_back(Span{begin, t_[v.match].end - begin});
      }
      entries.emplace_back(std::string(name), Other{});
      if (!answer(entries.back().second)) return false;
    }
    ++i_;
    return true;
  }

  std::string_view body_;
  const std::vector<Token>& t_;
  std::vector<Span>* spans_;
  std::size_t i_ = 0;
  std::size_t fail_ = 0;
  bool failed_ = false;
};

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- decoding -----------------------------------------------------------------

bool in_unit_range(double p) noexcept { return std::isfinite(p) && p >= 0.0 && p <= 1.0; }

// The shortest decimal text that reads back as `v`, never in exponent form.
std::string positional(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

using Result = std::expected<answer::Answer, DecodeError>;

Result yes_no(const ResponseAnswer* a, std::uint64_t k) {
  if (!a) return std::unexpected(DecodeError::at(DecodeErrorKind::MissingAnswer, k));
  const Noul* n = std::get_if<Noul>(a);
  if (!n) return std::unexpected(DecodeError::at(DecodeErrorKind::WrongShape, k));
  if (!n->noul) return std::unexpected(DecodeError::at(DecodeErrorKind::MissingProbability, k));
  if (!in_unit_range(*n->noul)) {
    return std::unexpected(DecodeError::at(DecodeErrorKind::OutOfRange, k));
  }
  return answer::Answer::yes_no(*n->noul);
}

// The level names a score answer keys its probabilities by: "0" to "n-1".
std::string_view level_key(std::size_t i, char (&buf)[24]) noexcept {
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class Wanted>
Result distribution(const ResponseAnswer* a, std::uint64_t k, const question::Labels& labels) {
  using K = DecodeErrorKind;
  constexpr bool kScore = std::is_same_v<Wanted, Score>;
  if (!a) return std::unexpected(DecodeError::at(K::MissingAnswer, k));
  const Wanted* w = std::get_if<Wanted>(a);
  if (!w) return std::unexpected(DecodeError::at(K::WrongShape, k));
  if (!w->probabilities) return std::unexpected(DecodeError::at(K::MissingProbability, k));
  const auto& members = w->probabilities->entries();
  const std::size_t n = labels.size();

  // Find each expected member; replies usually list them in the question's
  // order, so the member after the last one found is tried first.
  std::vector<double> values(n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char buf[24];
    const std::string_view want = kScore ? level_key(i, buf) : std::string_view(labels[i].name);
    const auto matches = [&](std::size_t j) {
      return members[j].first.size() == want.size() && members[j].first == want;
    };
    std::size_t found = members.size();
    if (next < members.size() && matches(next)) {
      found = next;
    } else {
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (matches(j)) {
          found = j;
          break;
        }
      }
    }
    if (found == members.size()) return std::unexpected(DecodeError::at(K::MissingProbability, k));
    values[i] = members[found].second;
    next = found + 1;
  }
  std::vector<answer::Entry> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!in_unit_range(values[i])) return std::unexpected(DecodeError::at(K::OutOfRange, k));
    entries.push_back(answer::Entry{labels[i].name, values[i]});
  }
  // Every expected name is present and names do not repeat, so any further
  // member is one the question did not send.
  if (members.size() != n) return std::unexpected(DecodeError::at(K::UnexpectedProbability, k));
  const double tolerance = static_cast<double>(n) * 0x1p-52 + 0.01;
  auto d = answer::Distribution::with_tolerance(std::move(entries), tolerance);
  if (!d) {
    return std::unexpected(DecodeError::distribution_total(k, positional(d.error().total), n, "0.01"));
  }
  if (w->confidence && !in_unit_range(*w->confidence)) {
    return std::unexpected(DecodeError::at(K::OutOfRange, k));
  }
  auto built = kScore ? answer::Answer::new_score(std::move(*d), w->confidence)
                      : answer::Answer::new_choice(std::move(*d), w->confidence);
  if (!built) return std::unexpected(DecodeError::at(K::MissingProbability, k));
  return std::move(*built);
}

}  // namespace

std::expected<Response, Refusal> read(std::string_view body, std::vector<Span>* spans) {
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  // Strings are decoded in place in this copy; positions and number texts
  // are taken from `body` itself.
  std::string buffer(body);
  PlaceStream stream(buffer.data());
  std::vector<Token> tokens;
  tokens.reserve(body.size() / 6 + 8);
  Tape tape(stream, tokens);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, tape);
  if (result.IsError()) return std::unexpected(refusal_at(body, result.Offset(), false));
  std::size_t i = stream.Tell();
  while (i < body.size() && is_json_space(body[i])) ++i;
  if (i != body.size()) return std::unexpected(refusal_at(body, i, false));

  Response response;
  if (spans) spans->clear();
  Reader records(body, tokens, spans);
  if (!records.reply(response)) {
    return std::unexpected(refusal_at(body, records.failed_at(), true));
  }
  return response;
}

std::size_t wire_count(const question::Question& question) noexcept {
  const auto* t = std::get_if<question::Tag>(&question.form());
  return t ? t->labels.size() : 1;
}

std::expected<Decoded, DecodeError> decode_each(Questions questions, const Response& response,
                                                std::vector<std::size_t>* answer_of_wire) {
  if (text::is_blank(response.model)) return std::unexpected(DecodeError::no_model());
  std::size_t wires = 0;
  for (const question::Question* q : questions) wires += wire_count(*q);

  std::vector<std::size_t> local;
  std::vector<std::size_t>& by_wire = answer_of_wire ? *answer_of_wire : local;
  by_wire.assign(wires, kNoAnswer);
  const auto& entries = response.answers.entries();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const auto place = wire_place(entries[e].first);
    if (!place || *place >= wires) return std::unexpected(DecodeError::unexpected_name());
    by_wire[*place] = e;
  }
  const auto answer_at = [&](std::size_t k) -> const ResponseAnswer* {
    return by_wire[k] == kNoAnswer ? nullptr : &entries[by_wire[k]].second;
  };

  Decoded out;
  out.results.reserve(questions.size());
  std::size_t k = 0;
  bool any_answer = false;
  for (const question::Question* q : questions) {
    Result r = std::visit(
        [&](const auto& form) -> Result {
          using Q = std::decay_t<decltype(form)>;
          if constexpr (std::is_same_v<Q, question::Decide>) {
            return yes_no(answer_at(k), k);
          } else if constexpr (std::is_same_v<Q, question::Choose>) {
            return distribution<Choice>(answer_at(k), k, form.options);
          } else if constexpr (std::is_same_v<Q, question::Score>) {
            return distribution<Score>(answer_at(k), k, form.levels);
          } else {
            std::vector<answer::Entry> labels;
            labels.reserve(form.labels.size());
            std::optional<DecodeError> first;
            for (std::size_t j = 0; j < form.labels.size(); ++j) {
              Result one = yes_no(answer_at(k + j), k + j);
              if (!one) {
                if (!first) first = std::move(one.error());
              } else if (!first) {
                labels.push_back(answer::Entry{form.labels[j].name,
                                               std::get<answer::YesNo>(one->shape()).yes});
              }
            }
            if (first) return std::unexpected(std::move(*first));
            return answer::Answer::tag(std::move(labels));
          }
        },
        q->form());
    any_answer = any_answer || r.has_value();
    out.results.push_back(std::move(r));
    k += wire_count(*q);
  }
  if (!any_answer && !out.results.empty()) return std::unexpected(out.results.front().error());
  out.model = response.model;
  return out;
}

std::expected<reply::Reply, DecodeError> decode_questions(Questions questions,
                                                          std::string_view body) {
  auto response = read(body);
  if (!response) {
    return std::unexpected(DecodeError::unreadable(response.error().line, response.error().column));
  }
  auto decoded = decode_each(questions, *response);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  reply::Reply out;
  out.outcomes.reserve(decoded->results.size());
  for (auto& r : decoded->results) {
    if (r) {
      out.outcomes.emplace_back(std::move(*r));
    } else {
      out.outcomes.emplace_back(r.error().cause());
    }
  }
  out.model = std::move(decoded->model);
  out.usage = response->usage;
  return out;
}

}  // namespace velquorin::core::adapters::vantoline::response
