#include "core/json.h"

#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/render.h"

namespace velquorin::core::json {
namespace {

std::string nested(char open, char close, int depth) {
  return std::string(depth, open) + std::string(depth, close);
}

std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += "{\"a\":";
  s += "{}";
  s += std::string(depth - 1, '}');
  return s;
}

const JsonError::NotJson& not_json(const JsonError& e) {
  return std::get<JsonError::NotJson>(e.value);
}

std::string line_of(const Json& v) {
  std::string out;
  v.serialize(out);
  return out;
}

TEST(Json, NestingBudgetReadsLevel127AndRefuses128) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  std::string mixed127, mixed128;
  for (int i = 0; i < 127; ++i) mixed127 += (i % 2) ? "{\"k\":" : "[";
  mixed127 += "null";
  for (int i = 126; i >= 0; --i) mixed127 += (i % 2) ? "}" : "]";
  mixed128 = "[" + mixed127 + "]";
  const Case cases[] = {
      {"arrays 127", nested('[', ']', 127), true},
      {"arrays 128", nested('[', ']', 128), false},
      {"objects 127", nested_objects(127), true},
      {"objects 128", nested_objects(128), false},
      {"mixed 127", mixed127, true},
      {"mixed 128", mixed128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Json::parse(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(line_of(*r), c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), JsonError::Kind::TooDeep);
    }
  }
}

TEST(Json, RepeatedMemberPaths) {
  struct Case {
    std::string_view text;
    std::string_view path;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "a"},
      {R"({"a":1,"\u0061":2})", "a"},
      {R"({"a":{"b":1,"b":2}})", "a.b"},
      {R"([{"x":0,"x":1}])", "[0].x"},
      {R"({"list":[[{"k":0,"k":1}]]})", "list[0][0].k"},
      {R"([1,{"x":1,"x":2}])", "[1].x"},
      {R"({"r":[[0,{"k":1,"k":2}]]})", "r[0][1].k"},
      {R"({"e":{"":1,"":2}})", "e."},
      {R"({"a.b":{"c":[{"d":1,"d":2}]}})", "a.b.c[0].d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), JsonError::Kind::RepeatedMember);
    EXPECT_EQ(std::get<JsonError::RepeatedMember>(r.error().value).path, c.path);
    EXPECT_EQ(r.error().message(),
              "a JSON record holds each member name once, and one name arrived twice");
  }
  EXPECT_TRUE(Json::parse(R"({"a":{"a":1}})").has_value());
}

TEST(Json, RepeatedMemberFoundInLargeObjects) {
  // Past the linear-scan size the names go through a hash set; the results
  // must not change.
  for (int size : {15, 16, 17, 40}) {
    SCOPED_TRACE(size);
    std::string text = "{\"outer\":{";
    for (int i = 0; i < size; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    std::string ok = text;
    ok.back() = '}';
    ok += "}";
    ASSERT_TRUE(Json::parse(ok).has_value());
    for (int dup : {0, size / 2, size - 1}) {
      std::string bad = text + "\"m" + std::to_string(dup) + "\":0}}";
      auto r = Json::parse(bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), JsonError::Kind::RepeatedMember);
      EXPECT_EQ(std::get<JsonError::RepeatedMember>(r.error().value).path, "outer.m" + std::to_string(dup));
    }
  }
}

TEST(Json, NumbersAreClassifiedFromTheirLiteral) {
  struct Case {
    std::string_view text;
    Number::Kind kind;
    std::string_view written;
  };
  const Case cases[] = {
      {"0", Number::Kind::Unsigned, "0"},
      {"18446744073709551615", Number::Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Number::Kind::Float, "1.8446744073709552e+19"},
      {"-9223372036854775808", Number::Kind::Negative, "-9223372036854775808"},
      {"-9223372036854775809", Number::Kind::Float, "-9.223372036854776e+18"},
      {"-1", Number::Kind::Negative, "-1"},
      {"-0", Number::Kind::Float, "-0.0"},
      {"1.0", Number::Kind::Float, "1.0"},
      {"1e2", Number::Kind::Float, "100.0"},
      {"0.1", Number::Kind::Float, "0.1"},
      {"1e-400", Number::Kind::Float, "0.0"},
      {"-1e-400", Number::Kind::Float, "-0.0"},
      {"5e-324", Number::Kind::Float, "5e-324"},
      {"1.7976931348623157e308", Number::Kind::Float, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->is_number());
    EXPECT_EQ(r->as_number().kind(), c.kind);
    EXPECT_EQ(line_of(*r), c.written);
    // The other readers of literals classify them through the same rule.
    EXPECT_EQ(Number::of_literal(c.text), r->as_number());
  }
  EXPECT_TRUE(std::signbit(Json::parse("-0")->as_number().as_float()));
  EXPECT_EQ(Number::of_literal("1e400"), std::nullopt);
  EXPECT_EQ(Number::of_literal("-1.8e308"), std::nullopt);
}

TEST(Json, RefusalsAreClassified) {
  struct Case {
    std::string_view text;
    JsonError::Kind kind;
    std::uint64_t line, column;
  };
  using K = JsonError::Kind;
  const Case cases[] = {
      {"1e400", K::NonFinite, 0, 0},
      {"-1e400", K::NonFinite, 0, 0},
      {"[1,2e999]", K::NonFinite, 0, 0},
      {"NaN", K::NotJson, 1, 1},
      {"Infinity", K::NotJson, 1, 1},
      {"-Infinity", K::NotJson, 1, 2},
      {"", K::NotJson, 1, 1},
      {"   ", K::NotJson, 1, 4},
      {"\"x\" y", K::NotJson, 1, 5},
      {"[1,]", K::NotJson, 1, 4},
      {"{\n  \"a\": tru\n}", K::NotJson, 2, 11},
      {"\"a\tb\"", K::NotJson, 1, 3},
      {"\"\\x\"", K::NotJson, 1, 2},
      {std::string_view("1\0 2", 4), K::NotJson, 1, 2},
      {"{\"a\":1} {", K::NotJson, 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == K::NotJson) {
      EXPECT_EQ(not_json(r.error()).line, c.line);
      EXPECT_EQ(not_json(r.error()).column, c.column);
      EXPECT_EQ(r.error().message(), "the record is not valid JSON");
    }
  }
  EXPECT_EQ(message(K::NonFinite), "a JSON number is finite, so `NaN` and `Infinity` are refused");
  EXPECT_EQ(message(K::TooDeep),
            "the JSON nests more than 127 levels of arrays and objects, the most this tool reads");
}

// RapidJSON's reader refuses these by their spelling alone, but each is a
// finite value: zero with a large exponent, or digits scaled back into range.
TEST(Json, FiniteLiteralsSpelledTooBigAreRead) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"0e309", "0.0"},
      {"-0e400", "-0.0"},
      {"0.0E+99999999999", "0.0"},
      {"1" + zeros + "e-400", "1.0"},
      {"0.5" + zeros + "e308", "5e+307"},
      {"1e" + std::string(20, '0') + "5", "100000.0"},
      {"[0e309,1" + zeros + "e-399,-0e400]", "[0.0,10.0,-0.0]"},
      {R"({"a":{"b":0e309},"c":"0e309"})", R"({"a":{"b":0.0},"c":"0e309"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = Json::parse(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(line_of(*r), c.written);
  }
}

// Once a text is read again past such a literal, every other fault is still
// found, where and as it would have been.
TEST(Json, FaultsAfterAFiniteLiteralSpelledTooBig) {
  const std::string ones = std::string("1").append(400, '0');
  struct Case {
    std::string text;
    JsonError::Kind kind;
    std::uint64_t column;
  };
  using K = JsonError::Kind;
  const Case cases[] = {
      {"1e400", K::NonFinite, 0},
      {ones, K::NonFinite, 0},
      {"[0e309,1e400]", K::NonFinite, 0},
      {"[1e400,0e309]", K::NonFinite, 0},
      {R"({"a":0e309,"a":1})", K::RepeatedMember, 0},
      {"[0e309," + nested('[', ']', 127) + "]", K::TooDeep, 0},
      {"[0e309,]", K::NotJson, 8},
      {"[0e309 1]", K::NotJson, 8},
      // The literal ends after its exponent digits; what follows is not JSON.
      {"[0e309e5]", K::NotJson, 7},
      {"[0e309.5]", K::NotJson, 7},
      // Broken literals whose digits were already too many.
      {"[" + ones + ".]", K::NotJson, 404},
      {"[" + ones + "e]", K::NotJson, 404},
      {"[" + ones + "e+]", K::NotJson, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = Json::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == K::NotJson) {
      EXPECT_EQ(not_json(r.error()).line, 1u);
      EXPECT_EQ(not_json(r.error()).column, c.column);
    }
  }
}

// A string holds valid UTF-8, so an escape of half a surrogate pair has
// nothing to stand for; RapidJSON itself refuses only a lone high half.
TEST(Json, LoneSurrogateEscapesAreNotJson) {
  struct Case {
    std::string_view text;
    std::uint64_t column;
  };
  const Case refused[] = {
      {R"("\udc00")", 2},
      {R"("\uDFFF")", 2},
      {R"("\ud800")", 2},
      {R"("ab\ud800x")", 4},
      // RapidJSON stops at the high half before the string is handed over.
      {R"("\udc00\ud800")", 8},
      {R"("\ud800\u0041")", 2},
      {R"(["ok","\ud83d\ude00\udc00"])", 20},
      {R"({"\udc00":1})", 3},
      {R"({"k":"\udc00"})", 7},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), JsonError::Kind::NotJson);
    EXPECT_EQ(not_json(r.error()).line, 1u);
    EXPECT_EQ(not_json(r.error()).column, c.column);
  }
  EXPECT_EQ(Json::parse(R"("\ud83d\ude00")")->as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Json::parse(R"("\\udc00")")->as_string(), "\\udc00");
  EXPECT_EQ(Json::parse(R"("\ud7ff\ue000")")->as_string(), "\xED\x9F\xBF\xEE\x80\x80");
}

// Json::parse reads with a reader of its own; every fault it finds must
// stand where RapidJSON's reader (which the other readers use) stops. Every
// cut and many one-byte changes of a record are tried against that reader.
TEST(Json, StopsWhereRapidJsonStops) {
  const std::string record =
      "{\"id\":12,\"name\":\"caf\\u00e9 \\\"x\\\"\\n\\/\",\"score\":-0.125e+2,\"ok\":true,\n"
      " \"none\":null,\"no\":false,\"tags\":[\"a\",\"bb\", 7, 1.5E3, {}],\"deep\":{\"x\":[[]]},"
      "\"long\":\"abcdefghijklmnopqrstuvwxyz\"}";
  ASSERT_TRUE(Json::parse(record).has_value());
  std::vector<std::string> texts;
  for (std::size_t n = 0; n < record.size(); ++n) texts.push_back(record.substr(0, n));
  for (std::size_t at = 0; at < record.size(); ++at) {
    for (char c : std::string_view("\"\\,:]}[{0-.eEu x\x01\0", 18)) {
      std::string t = record;
      t[at] = c;
      texts.push_back(t);
    }
  }
  std::size_t refused = 0;
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // A changed escape may now stand for half a surrogate pair, which
    // RapidJSON accepts or refuses by other rules (see below).
    if (t.find("\\ud") != std::string::npos || t.find("\\uD") != std::string::npos) continue;
    std::string copy = t;
    rapidjson::InsituStringStream stream(copy.data());
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                     rapidjson::kParseStopWhenDoneFlag>(stream, handler);
    auto r = Json::parse(t);
    if (!result.IsError()) {
      std::size_t end = stream.Tell();
      while (end < t.size() && (t[end] == ' ' || t[end] == '\n')) ++end;
      if (end == t.size()) {
        EXPECT_TRUE(r.has_value() || r.error().kind() == JsonError::Kind::RepeatedMember);
        continue;
      }
      result.Set(rapidjson::kParseErrorDocumentRootNotSingular, end);
    }
    ++refused;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), JsonError::Kind::NotJson);
    std::size_t line_start = 0;
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < result.Offset(); ++i) {
      if (t[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    EXPECT_EQ(not_json(r.error()).line, line);
    EXPECT_EQ(not_json(r.error()).column, result.Offset() - line_start + 1);
  }
  EXPECT_GT(refused, texts.size() / 2);
}

// Strings are scanned eight bytes at a time; whatever ends or breaks a
// string must be found wherever it stands in a word, and at the very end of
// the text.
TEST(Json, StringBytesAtEveryPosition) {
  for (std::size_t length = 0; length < 20; ++length) {
    const std::string body = "\xC3\xA9" + std::string(length, 'a');
    SCOPED_TRACE(length);
    EXPECT_EQ(Json::parse("\"" + body + "\"")->as_string(), body);
    auto cut = Json::parse("\"" + body);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(not_json(cut.error()).column, body.size() + 2);
    for (std::size_t at = 0; at < length; ++at) {
      std::string text = "[\"" + body + "\"]";
      const std::size_t pos = 4 + at;  // past `["` and the two UTF-8 bytes
      text[pos] = '\x1f';
      auto control = Json::parse(text);
      ASSERT_FALSE(control.has_value());
      EXPECT_EQ(not_json(control.error()).column, pos + 1);
      text[pos] = '\\';
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos) + 1, 'n');
      auto escaped = Json::parse(text);
      ASSERT_TRUE(escaped.has_value());
      std::string expected = body;
      expected[2 + at] = '\n';
      EXPECT_EQ(escaped->as_array()[0].as_string(), expected);
    }
  }
}

// A lone low surrogate is refused at its escape only when the rest of its
// string reads: a later fault in the same string is found first, as it is
// by the readers that look at a string once it is decoded.
TEST(Json, LoneLowSurrogateAfterTheRestOfItsString) {
  struct Case {
    std::string_view text;
    std::uint64_t column;
  };
  const Case cases[] = {
      {R"("a\udc00b\x")", 10},
      {R"("\udc00\ud800x")", 8},
      {R"("\udc00\udc01")", 2},
      {"\"\\udc00", 8},
      {"\"\\udc00\x01\"", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), JsonError::Kind::NotJson);
    EXPECT_EQ(not_json(r.error()).column, c.column);
  }
}

// Short decimal literals take a quicker path than the general one; both
// must give the double nearest to the literal.
TEST(Json, FloatsAreTheNearestDouble) {
  const std::string_view literals[] = {
      "0.1",     "123.450000", "1e22",     "1e23",   "-2.5e-3", "8.5e-23", "1e-22", "100e-2",
      "4.35",    "0.000001",   "3.0e-22",  "1.5e22", "9007199254740993.0", "9007199254740992.0e1",
      "1234567890123456789e-22", "0.30000000000000004", "-0.0", "-0e5", "2.2250738585072014e-308",
  };
  for (std::string_view literal : literals) {
    SCOPED_TRACE(literal);
    double expected = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), expected);
    auto r = Json::parse(literal);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->as_number().kind(), Number::Kind::Float);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->as_number().as_float()),
              std::bit_cast<std::uint64_t>(expected));
  }
}

// The quick path covers literals of up to 15 significant digits scaled by
// up to 22 powers of ten; literals on both sides of those limits, of every
// length and scale, read as the nearest double.
TEST(Json, GeneratedFloatsAreTheNearestDouble) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  for (int digits = 1; digits <= 18; ++digits) {
    for (int exponent = -26; exponent <= 26; ++exponent) {
      for (int round = 0; round < 4; ++round) {
        // A first digit that is not zero, or a whole part of "0": JSON has
        // no leading zeros.
        std::string mantissa(1, static_cast<char>(round == 0 ? '9' : '1' + next() % 9));
        for (int i = 1; i < digits; ++i) mantissa += static_cast<char>('0' + next() % 10);
        const std::size_t point = next() % static_cast<std::size_t>(digits);
        std::string literal = round % 2 ? "-" : "";
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
        // overlap in "." + std::string.
        if (round == 3) {
          literal.append("0.").append(mantissa);
        } else {
          literal.append(mantissa, 0, point + 1);
          if (point + 1 < mantissa.size()) literal.append(".").append(mantissa, point + 1);
        }
        if (round < 2 || literal.find('.') == std::string::npos) {
          literal.append("e").append(std::to_string(exponent));
        }
        SCOPED_TRACE(literal);
        double expected = 0;
        const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), expected);
        ASSERT_EQ(r.ec, std::errc());
        const std::optional<Number> n = Number::of_literal(literal);
        ASSERT_TRUE(n.has_value());
        ASSERT_EQ(n->kind(), Number::Kind::Float);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(n->as_float()), std::bit_cast<std::uint64_t>(expected));
      }
    }
  }
}

// Each thread keeps the buffers of its last reads for the next one, within
// bounds: reads after a record larger than those bounds, and after one much
// smaller, give the same values and the same fault positions.
TEST(Json, ReadsAroundARecordLargerThanTheKeptBuffers) {
  std::string huge = "[";
  for (int i = 0; i < 150000; ++i) {
    if (i) huge += ',';
    huge += "{\"n\":" + std::to_string(i) + ",\"s\":\"" + std::string(static_cast<std::size_t>(i % 40), 'q') + "\"}";
  }
  huge += "]";
  ASSERT_GT(huge.size(), std::size_t{5} << 20);
  const std::string& large = huge;
  const std::string small = "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null}}";
  const std::string faulty = "{\"a\":[1,2,\n  3 4]}";
  for (int round = 0; round < 2; ++round) {
    for (const std::string* text : {&small, &large, &small, &large}) {
      auto r = Json::parse(*text);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(line_of(*r) == *text);
    }
    auto f = Json::parse(faulty);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(not_json(f.error()), (JsonError::NotJson{2, 5}));
    // A shorter text after a longer one: what the buffer held past its end
    // is not read.
    auto cut = Json::parse(std::string_view(small).substr(0, 10));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(not_json(cut.error()), (JsonError::NotJson{1, 11}));
  }
}

// The blocks behind arrays and objects are kept by the thread that frees
// them and handed out again: values read on a thread that has ended, values
// freed on another thread and values copied across threads stay whole.
TEST(Json, ValuesOutliveTheThreadsThatReadAndFreeThem) {
  std::string text = "{\"list\":[";
  for (int i = 0; i < 2000; ++i) text += (i ? ",[" : "[") + std::to_string(i) + ",{\"k\":\"" + std::to_string(i) + "\"}]";
  text += "]}";
  std::optional<Json> read;
  std::thread([&] { read = Json::parse(text).value(); }).join();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(line_of(*read), text);
  Json copy = *read;
  std::thread([&] {
    // This thread keeps what it frees, then ends and gives it back.
    read.reset();
    Json mine = Json::parse(text).value();
    EXPECT_EQ(mine, copy);
  }).join();
  // This thread's own blocks, reused after the other thread's values died.
  for (int i = 0; i < 3; ++i) {
    Json again = Json::parse(text).value();
    EXPECT_EQ(again, copy);
    again.as_object()[0].second.as_array().emplace_back(Json::integer(i));
    EXPECT_NE(again, copy);
  }
  EXPECT_EQ(line_of(copy), text);
}

// Member names are held as views of the text (or of decoded copies) until
// their object closes; the values returned own their names.
TEST(Json, MemberNamesOutliveTheText) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"\\u006b" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"plain\":{\"inner\\n\":true}}";
  auto r = Json::parse(text);
  ASSERT_TRUE(r.has_value());
  std::fill(text.begin(), text.end(), 'x');
  ASSERT_TRUE(Json::parse("{\"other\":[\"" + std::string(100, 'y') + "\"]}").has_value());
  const Object& o = r->as_object();
  ASSERT_EQ(o.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(o[static_cast<std::size_t>(i)].first, std::string("k").append(std::to_string(i)));
  EXPECT_EQ(o[20].first, "plain");
  EXPECT_EQ(o[20].second.as_object()[0].first, "inner\n");
  // A decoded name repeats a plain one past the hash-set size too.
  std::string repeated = "{";
  for (int i = 0; i < 20; ++i) repeated += "\"k" + std::to_string(i) + "\":0,";
  repeated += "\"\\u006b7\":1}";
  auto dup = Json::parse(repeated);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(std::get<JsonError::RepeatedMember>(dup.error().value).path, "k7");
}

TEST(Json, SharedReaderRules) {
  EXPECT_FALSE(holds_surrogate(""));
  EXPECT_FALSE(holds_surrogate("\xED\x9F\xBF"));  // U+D7FF
  EXPECT_TRUE(holds_surrogate("a\xED\xB0\x80"));  // U+DC00, as the reader decodes it
  EXPECT_FALSE(holds_surrogate("\xED"));
  const std::string_view text = R"("a\"\\\ud800\udc00\udc01" tail)";
  EXPECT_EQ(surrogate_escape(text, 1), 18u);
  EXPECT_EQ(surrogate_escape(R"("abc" "\udc00")", 1), 4u);
  EXPECT_EQ(too_big_at("[0e309]", 1).kind, TooBig::Kind::Finite);
  EXPECT_EQ(too_big_at("[1e309]", 1).kind, TooBig::Kind::NonFinite);
  const TooBig broken = too_big_at("[1.e9]", 1);
  EXPECT_EQ(broken.kind, TooBig::Kind::NotJson);
  EXPECT_EQ(broken.at, 3u);
  EXPECT_EQ(with_numbers_tamed(R"([1,-12,123,"1e999",-1e999,0.5e-3])"),
            R"([1,0e0,0e0,"1e999",0e0000,0e0000])");
  // A literal right after another's bytes is kept, so that the two do not
  // read as one.
  EXPECT_EQ(with_numbers_tamed("[0e309-12,1.-123]"), "[0e000-12,1.-123]");
}

TEST(Json, Equality) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1.0", false},
      {"0.0", "-0.0", true},
      {"1.5", "15e-1", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", true},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1,[2]]", "[1,[2],3]", false},
      {R"("a")", R"("\u0061")", true},
      {"null", "false", false},
      {"[]", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(*Json::parse(c.a) == *Json::parse(c.b), c.equal);
  }
}

TEST(Json, MemberFindsTheFirstByName) {
  const Json obj = *Json::parse(R"({"b":1,"a":2})");
  ASSERT_NE(obj.member("a"), nullptr);
  EXPECT_EQ(line_of(*obj.member("a")), "2");
  EXPECT_EQ(obj.member("c"), nullptr);
  for (std::string_view text : {"[\"a\"]", "\"a\"", "null"}) {
    EXPECT_EQ(Json::parse(text)->member("a"), nullptr) << text;
  }
}

TEST(Json, WritesTheCompactForm) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {" { \"a\" : 1 , \"b\" : [ true , null ] } ", R"({"a":1,"b":[true,null]})"},
      {"\"a\\u0001/\\/\\u00e9\\u007f\"", "\"a\\u0001//\xC3\xA9\x7F\""},
      {R"("q\"b\\s\b\t\n\f\r\u001f")", R"("q\"b\\s\b\t\n\f\r\u001f")"},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"1e16", "1e+16"},
      {"1.5e16", "1.5e+16"},
      {"1e15", "1000000000000000.0"},
      {"0.000001", "1e-6"},
      {"0.00001", "0.00001"},
      {"1.25e-7", "1.25e-7"},
      {"123.456", "123.456"},
      {"100", "100"},
      {"100.0", "100.0"},
      {"-2.5", "-2.5"},
      {"0.0", "0.0"},
      {"123456789012345680000", "1.2345678901234568e+20"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(line_of(*r), c.written);
  }
}

TEST(Json, EscapesAtEveryPositionOfLongStrings) {
  // The writer skips plain bytes eight at a time; an escape must be found
  // wherever it stands in a word, beside UTF-8 bytes too.
  struct Special {
    char c;
    std::string_view written;
  };
  const Special specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"},
                              {'\x00', "\\u0000"}, {'\x7f', "\x7f"}, {' ', " "}};
  for (const Special& sp : specials) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text = std::string("\xC3\xA9").append(22, 'a');
      std::string expected = "\"";
      expected.append(text, 0, at).append(sp.written).append(text, at + 1).append("\"");
      text[at] = sp.c;
      if (at < 2) continue;  // keep the UTF-8 pair whole
      std::string out;
      write_string(out, text);
      EXPECT_EQ(out, expected) << "at " << at << " char " << int(sp.c);
    }
  }
}

struct Row {
  std::string name;
  double p;
};

void write_json(Writer& w, const Row& r) {
  w.begin_object();
  w.key("name");
  w.string(r.name);
  w.key("p");
  w.floating_or_null(r.p);
  w.key("list");
  w.begin_array();
  w.integer(-3);
  w.unsigned_integer(4);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
}

struct Broken {};
void write_json(Writer& w, const Broken&) {
  w.begin_array();
  w.floating(std::numeric_limits<double>::quiet_NaN());
  w.end_array();
}

TEST(Render, JsonLineOfRecordsAndValues) {
  EXPECT_EQ(render::json_line(Row{"x\n", 0.25}), R"({"name":"x\n","p":0.25,"list":[-3,4,{}]})");
  EXPECT_EQ(render::json_line(Row{"x", std::nan("")}), R"({"name":"x","p":null,"list":[-3,4,{}]})");
  EXPECT_EQ(render::json_line(Broken{}).error().kind(), render::RenderError::Kind::WriterFailed);
  EXPECT_EQ(render::json_line(*Json::parse("[1,{\"a\":\"b\"}]")), "[1,{\"a\":\"b\"}]");
}

}  // namespace
}  // namespace velquorin::core::json
