/*
 * Tests Pointer::make, Pointer::resolve, clash and shared_last_token through tables of cases, each
 * row run under SCOPED_TRACE so a failure names its row. Refusals are compared by their full
 * message text, so a change to a kind's sentence or to the order of the checks shows up here.
 * Successful builds are compared by tokens and by the kept text, and resolution by the compact
 * serialized value or by null. The clash tests pin which pair is reported, not only whether one
 * exists.
 */
#include "core/pointer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquorin::core::pointer {
namespace {

// The checks run in a fixed order; each row holds a fault that a check
// earlier or later in that order would report differently.
TEST(Pointer, RefusalsInTheirOrder) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"no slash", "a/b", "a pointer is RFC 6901, so it is empty or begins with `/`"},
      {"leading space", " /a", "a pointer is RFC 6901, so it is empty or begins with `/`"},
      {"fragment", "#/a", "a pointer is RFC 6901, and a leading `#` is the URI fragment form of one"},
      {"bare fragment", "#", "a pointer is RFC 6901, and a leading `#` is the URI fragment form of one"},
      {"star", "/*", "a pointer is RFC 6901, which has no wildcard"},
      {"stars later", "/a/**", "a pointer is RFC 6901, which has no wildcard"},
      {"negative", "/-1", "a pointer is RFC 6901, which has no negative index"},
      {"negative zero", "/a/-0", "a pointer is RFC 6901, which has no negative index"},
      {"bad escape", "/a~2", "a pointer is RFC 6901, so `~` is followed by `0` or by `1`"},
      {"escape at end", "/a~", "a pointer is RFC 6901, so `~` is followed by `0` or by `1`"},
      {"escape before slash", "/a~/b", "a pointer is RFC 6901, so `~` is followed by `0` or by `1`"},
      {"tab", "/a\tb", "a pointer is one line of printable text"},
      {"line feed", "/a\n", "a pointer is one line of printable text"},
      {"C1 control", "/\xC2\x80", "a pointer is one line of printable text"},
      // Printability is checked over the whole text before anything else.
      {"control beats slash", "a\x01", "a pointer is one line of printable text"},
      {"control beats fragment", "#\x7F", "a pointer is one line of printable text"},
      // Tokens are checked in order: the first bad token decides.
      {"wildcard before escape", "/*/a~2", "a pointer is RFC 6901, which has no wildcard"},
      {"escape before wildcard", "/a~2/*", "a pointer is RFC 6901, so `~` is followed by `0` or by `1`"},
  };
  // ASSERT_FALSE ends the whole test at the first row that unexpectedly succeeds, because error()
  // may not be read from a result that holds a pointer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Pointer::make(c.text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(Pointer, TokensAreSplitAndUnescaped) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // These rows show that "-", "1-", "-1a" and a star mixed with other characters are ordinary
  // tokens. Only a token made wholly of stars, or a minus followed only by digits, is refused.
  // "/~01" unescapes to "~1", not to "/", because each escape is read once, from left to right.
  const Case cases[] = {
      {"", {}},
      {"/", {""}},
      {"//", {"", ""}},
      {"/a/", {"a", ""}},
      {"/a~1b", {"a/b"}},
      {"/m~0n", {"m~n"}},
      {"/~01", {"~1"}},
      {"/~10", {"/0"}},
      {"/a*", {"a*"}},
      {"/*a", {"*a"}},
      {"/-", {"-"}},
      {"/-1a", {"-1a"}},
      {"/1-", {"1-"}},
      {"/\xC2\xA0 x", {"\xC2\xA0 x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Pointer::make(c.text);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->tokens(), c.tokens);
    EXPECT_EQ(p->text(), c.text);
  }
}

TEST(Pointer, Resolves) {
  struct Case {
    std::string_view document;
    std::string_view pointer;
    std::optional<std::string_view> value;  // compact text, or nothing
  };
  // Array indices must be plain decimal, so "01", "+1", "-" and the empty token all miss.
  // "18446744073709551616" is 2 to the 64th, beyond any 64-bit index. "18446744073709551615" fits
  // in 64 bits but is past the end. Both rows check that a long index misses. On objects "0" and
  // "01" are ordinary member names, and names match case by case.
  const Case cases[] = {
      {R"({"a":1})", "", R"({"a":1})"},
      {R"({"":5,"a":1})", "/", "5"},
      {"[10,20,30]", "/0", "10"},
      {"[10,20,30]", "/2", "30"},
      {"[10,20,30]", "/3", std::nullopt},
      {"[10,20,30]", "/01", std::nullopt},
      {"[10,20,30]", "/+1", std::nullopt},
      {"[10,20,30]", "/-", std::nullopt},
      {"[10,20,30]", "/", std::nullopt},
      {"[10,20,30]", "/18446744073709551616", std::nullopt},
      {"[10,20,30]", "/18446744073709551615", std::nullopt},
      {R"({"0":"x","01":"y"})", "/0", R"("x")"},
      {R"({"0":"x","01":"y"})", "/01", R"("y")"},
      {R"({"a":{"b":[1,{"c":true}]}})", "/a/b/1/c", "true"},
      {R"({"a":{"b":[1,{"c":true}]}})", "/a/b/1/c/d", std::nullopt},
      {R"({"a/b":1,"m~n":2})", "/a~1b", "1"},
      {R"({"a/b":1,"m~n":2})", "/m~0n", "2"},
      {R"({"a":"text"})", "/a/0", std::nullopt},
      {R"({"A":1})", "/a", std::nullopt},
      {"null", "/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.document << " " << c.pointer);
    // The table's document and pointer texts are all valid, so both results are dereferenced
    // without a check.
    const json::Json doc = *json::Json::parse(c.document);
    const Pointer p = *Pointer::make(c.pointer);
    const json::Json* v = p.resolve(doc);
    if (!c.value) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    std::string text;
    v->serialize(text);
    EXPECT_EQ(text, *c.value);
  }
}

// The value is borrowed from the record, not copied.
TEST(Pointer, ResolvesIntoTheRecordItself) {
  // Comparing addresses shows that resolve points into doc itself. The empty pointer yields the
  // root, and "/a/0" yields the first element of the array under the first member.
  const json::Json doc = *json::Json::parse(R"({"a":[{"b":1}]})");
  EXPECT_EQ(Pointer::make("")->resolve(doc), &doc);
  EXPECT_EQ(Pointer::make("/a/0")->resolve(doc), &doc.as_object()[0].second.as_array()[0]);
}

// Builds a pointer list from texts known to be valid, dereferencing each make result.
std::vector<Pointer> pointers_of(std::initializer_list<std::string_view> texts) {
  std::vector<Pointer> out;
  for (std::string_view t : texts) out.push_back(*Pointer::make(t));
  return out;
}

// The pair reported is the one a scan of each pointer against every later
// one meets first: the earliest pointer that has a later twin, and its
// first later twin.
TEST(Pointer, ClashIsTheEarliestPairOfThePairwiseScan) {
  struct Case {
    std::string_view name;
    std::initializer_list<std::string_view> pointers;
    std::optional<Clash> clash;
  };
  // Worked row: in {"/a","/b","/x/b","/y/a"} the pair (1,2) has the earlier second pointer, but
  // pointer 0 is the earlier first one with a twin, so {0,3} wins. The empty pointer has no
  // tokens, so its last token is empty, and that matches the single empty token of "/".
  const Case kCases[] = {
      {"none", {"/a", "/b", "/c/d"}, std::nullopt},
      {"one pointer", {"/a"}, std::nullopt},
      {"no pointers", {}, std::nullopt},
      {"adjacent", {"/a", "/b/a"}, Clash{0, 1}},
      {"earliest first pointer beats the earliest second one", {"/a", "/b", "/x/b", "/y/a"},
       Clash{0, 3}},
      {"first later twin of the earliest", {"/x", "/a", "/p/a", "/q/a", "/r/a"}, Clash{1, 2}},
      {"a later pair is skipped for an earlier one", {"/c", "/d", "/d/d", "/e/c"}, Clash{0, 3}},
      {"empty pointer and the empty member", {"/a", "", "/"}, Clash{1, 2}},
      {"escapes compare unescaped", {"/a~1b", "/x/a~1b"}, Clash{0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Pointer> pointers = pointers_of(c.pointers);
    EXPECT_EQ(clash(pointers), c.clash);
    const std::optional<std::string_view> token = shared_last_token(pointers);
    // shared_last_token must agree with clash: it is present exactly when a pair exists, and it
    // equals the last token of the pair's first pointer.
    ASSERT_EQ(token.has_value(), c.clash.has_value());
    if (token) {
      EXPECT_EQ(*token, last_token(pointers[c.clash->first]));
    }
  }
}

// A list of the size a 1 MiB question set holds: a check that compares
// every pair would take many seconds here.
TEST(Pointer, ClashOfALargeList) {
  // The pointers "/r/0" to "/r/104999" all end in distinct tokens, so there is no clash. Appending
  // "/s/17" gives it a twin at index 17, reported as {17, 105000}. reserve(kCount + 1) leaves room
  // for that extra pointer.
  constexpr std::size_t kCount = 105'000;
  std::vector<Pointer> pointers;
  pointers.reserve(kCount + 1);
  for (std::size_t i = 0; i < kCount; ++i) {
    pointers.push_back(*Pointer::make("/r/" + std::to_string(i)));
  }
  EXPECT_EQ(clash(pointers), std::nullopt);
  pointers.push_back(*Pointer::make("/s/17"));
  EXPECT_EQ(clash(pointers), (Clash{17, kCount}));
}

}  // namespace
}  // namespace velquorin::core::pointer
