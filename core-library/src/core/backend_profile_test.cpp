/*
 * Checks that BackendProfile::parse accepts or refuses profile JSON text, and that a refusal
 * carries the sentence of the first rule broken. A table of cases feeds message_of, which reduces
 * each parse result to one string, so a single loop compares every row. Rows that break several
 * rules show the order of the checks: JSON validity, object shape, unknown keys, schema, name,
 * each limit in declaration order, and last whether any limit is given. Two more tests read the
 * fields of a parsed profile and the words naming each limit kind.
 */
#include "core/backend_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velquorin::core::backend_profile {
namespace {

// Reduces a parse result to "ok" on success or to the refusal's sentence, so each table row needs
// only one string equality.
std::string message_of(std::string_view text) {
  auto p = BackendProfile::parse(text);
  return p ? "ok" : p.error().message();
}

// One table row: a label for SCOPED_TRACE, the profile text to parse, and the outcome message_of
// should give.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view message;
};

// Adjacent string literals join at compile time, so "{" SCHEMA R"(,...)" builds a whole object
// with a valid schema member first.
#define SCHEMA R"("schema":"velquorin.backend-profile/1")"

// Where a row breaks several rules, it expects the sentence of the rule checked first. "unknown
// key before schema" also has a wrong schema, yet expects the unknown-key sentence. "first bad
// limit in declaration order" lists max_options 0 first, yet expects the max_evidence_bytes
// sentence. The two rows that parse show that key order does not matter and that
// 18446744073709551615 (2^64−1) is accepted, while the "past 64 bits" row, one above it, is
// refused.
constexpr Case kCases[] = {
    {"not json", "{", "is not valid JSON"},
    {"repeated key", "{" SCHEMA R"(,"name":"a","max_options":1,"max_options":2})",
     "is not valid JSON"},
    {"non-finite", "{" SCHEMA R"(,"name":"a","max_options":1e400})", "is not valid JSON"},
    {"not an object", "[1]", "is one JSON object"},
    {"empty object", "{}", "has schema `velquorin.backend-profile/1`"},
    {"unknown key before schema", R"({"schema":"x","name":"a","Max_options":1})",
     "holds no unknown keys"},
    {"unknown key last", "{" SCHEMA R"(,"name":"a","max_options":1,"extra":null})",
     "holds no unknown keys"},
    {"schema missing", R"({"name":"a","max_options":1})", "has schema `velquorin.backend-profile/1`"},
    {"schema wrong", R"({"schema":"velquorin.backend-profile/2","name":"a","max_options":1})",
     "has schema `velquorin.backend-profile/1`"},
    {"schema not a string", R"({"schema":1,"name":"a","max_options":1})",
     "has schema `velquorin.backend-profile/1`"},
    {"name missing", "{" SCHEMA R"(,"max_options":1})",
     "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
    {"name empty", "{" SCHEMA R"(,"name":"","max_options":1})",
     "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
    {"name upper", "{" SCHEMA R"(,"name":"Fast","max_options":1})",
     "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
    {"name space", "{" SCHEMA R"(,"name":"a b","max_options":1})",
     "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
    {"name dot", "{" SCHEMA R"(,"name":"a.b","max_options":1})",
     "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
    {"name accent", "{" SCHEMA R"(,"name":"caf\u00e9","max_options":1})",
     "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
    {"name not a string", "{" SCHEMA R"(,"name":7,"max_options":1})",
     "has a nonempty lowercase name using letters, digits, hyphens, or underscores"},
    {"zero", "{" SCHEMA R"(,"name":"a","max_questions":0})",
     "has a positive integer `max_questions`"},
    {"float", "{" SCHEMA R"(,"name":"a","max_questions":2.0})",
     "has a positive integer `max_questions`"},
    {"string", "{" SCHEMA R"(,"name":"a","max_questions":"2"})",
     "has a positive integer `max_questions`"},
    {"negative", "{" SCHEMA R"(,"name":"a","max_questions":-1})",
     "has a positive integer `max_questions`"},
    {"null", "{" SCHEMA R"(,"name":"a","max_request_bytes":null})",
     "has a positive integer `max_request_bytes`"},
    {"past 64 bits", "{" SCHEMA R"(,"name":"a","max_options":18446744073709551616})",
     "has a positive integer `max_options`"},
    {"first bad limit in declaration order",
     "{" SCHEMA R"(,"name":"a","max_options":0,"max_evidence_bytes":-3})",
     "has a positive integer `max_evidence_bytes`"},
    {"no limit", "{" SCHEMA R"(,"name":"a"})", "names at least one limit"},
    {"only options", "{" SCHEMA R"(,"name":"a","max_options":3})", "ok"},
    {"name mix", R"({"max_questions":18446744073709551615,"name":"fast_1-b",)" SCHEMA "}", "ok"},
};

// SCOPED_TRACE attaches each row's label to any failure, so a failing row can be told apart inside
// the one loop.
TEST(BackendProfile, ParsesOrRefusesInOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.text), c.message);
  }
}

// A limit that is not given stays std::nullopt instead of taking a default, and a limit that is
// given keeps its full 64-bit value.
TEST(BackendProfile, KeepsOnlyTheLimitsGiven) {
  auto p = BackendProfile::parse(
      "{" SCHEMA R"(,"name":"fast_1-b","max_options":3,"max_request_bytes":18446744073709551615})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name.text(), "fast_1-b");
  EXPECT_EQ(p->max_evidence_bytes, std::nullopt);
  EXPECT_EQ(p->max_request_bytes, 18446744073709551615ull);
  EXPECT_EQ(p->max_questions, std::nullopt);
  EXPECT_EQ(p->max_options, 3u);
}

// words gives the phrase used wherever a limit is named in a sentence, such as BatchError's
// ContextOverLimit message.
TEST(BackendProfile, NamesProfileLimits) {
  EXPECT_EQ(words(ProfileLimitKind::EvidenceBytes), "evidence bytes");
  EXPECT_EQ(words(ProfileLimitKind::RequestBytes), "request bytes");
  EXPECT_EQ(words(ProfileLimitKind::Questions), "questions");
  EXPECT_EQ(words(ProfileLimitKind::Options), "options");
}

}  // namespace
}  // namespace velquorin::core::backend_profile
