/*
 * Tests config::backends::read by parsing JSON text, calling read, and comparing the error's
 * message against fixed expected texts, or against "ok" on success. Table cases cover each kind of
 * refused entry, the boundaries that are accepted, and the order in which faults are reported.
 * Separate tests check the sorted, as-written output, the rule that a repeated name keeps its last
 * value, and the check of the chosen backend name.
 */
#include "config/backends.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velquorin::config::backends {
namespace {

using core::backend::named::Named;
using core::json::Json;

// These texts are compared verbatim with ConfigError::message, so changing a message means
// changing its text here too.
constexpr std::string_view kBuiltIn =
    "a configuration entry for a built-in backend holds `requests_per_minute` and nothing else";
constexpr std::string_view kRate =
    "configuration backend field `requests_per_minute` must be a whole number from 1 to 60000";
constexpr std::string_view kName =
    "configuration field `backends` holds a name that is not 1 to 32 lowercase letters, digits, "
    "and hyphens";
constexpr std::string_view kTypes =
    "configuration backend entries are objects whose `url`, `key_env`, and `model` are strings";
constexpr std::string_view kNeeds =
    "configuration backend entries need `url`, `key_env`, and `model`";
constexpr std::string_view kMembers =
    "configuration backend entries hold only `url`, `key_env`, `model`, and "
    "`requests_per_minute`";
constexpr std::string_view kUrl = "configuration backend field `url` must be a safe backend base";
constexpr std::string_view kKeyEnv =
    "configuration backend field `key_env` names an environment variable: a capital letter or "
    "underscore, then capital letters, digits, and underscores";
constexpr std::string_view kModel =
    "configuration backend field `model` must be a model name, not blank";
constexpr std::string_view kBackend =
    "configuration field `backend` must name a built-in backend or an entry of `backends`";

// The message of reading `backends` (a JSON object text, or "" for none)
// with `backend`, or "ok".
std::string outcome(std::string_view backends, std::optional<std::string> backend = {}) {
  // An empty string stands for no backends member and is passed as a null pointer, as read expects
  // for an absent or null member.
  std::optional<Json> doc;
  if (!backends.empty()) {
    auto parsed = Json::parse(backends);
    EXPECT_TRUE(parsed.has_value()) << backends;
    // "unparsed" matches no expected message, so a case whose text fails to parse also fails its
    // comparison.
    if (!parsed) return "unparsed";
    doc = *std::move(parsed);
  }
  auto r = read(backend, doc ? &doc->as_object() : nullptr);
  return r ? "ok" : r.error().message();
}

// Wraps the given members in an entry named "mine", a valid own name. For example own("") gives
// {"mine":{}}, which fails with kNeeds.
std::string own(std::string_view members) {
  return R"({"mine":{)" + std::string(members) + "}}";
}

TEST(ConfigBackends, RefusesFaultyEntries) {
  struct Case {
    std::string backends;
    std::string_view message;
  };
  const Case cases[] = {
      // Built-in names carry a rate and nothing else.
      {R"({"ollama":{}})", kBuiltIn},
      {R"({"ollama":{"requests_per_minute":30,"url":"x"}})", kBuiltIn},
      {R"({"ollama":{"url":"x"}})", kBuiltIn},
      {R"({"ollama":30})", kBuiltIn},
      {R"({"dolvenra":{"requests_per_minute":0}})", kRate},
      {R"({"dolvenra":{"requests_per_minute":60001}})", kRate},
      {R"({"dolvenra":{"requests_per_minute":1.5}})", kRate},
      {R"({"dolvenra":{"requests_per_minute":30.0}})", kRate},
      {R"({"dolvenra":{"requests_per_minute":-3}})", kRate},
      {R"({"dolvenra":{"requests_per_minute":"30"}})", kRate},
      {R"({"dolvenra":{"requests_per_minute":null}})", kRate},
      {R"({"dolvenra":{"requests_per_minute":18446744073709551617}})", kRate},
      // The user's own entries.
      {R"({"My-Backend":{}})", kName},
      {R"({"":{}})", kName},
      {R"({"my_backend":{}})", kName},
      {R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{}})", kName},
      {R"({"mine":"https://x.example"})", kTypes},
      {R"({"mine":null})", kTypes},
      {own(""), kNeeds},
      {own(R"("url":"http://10.0.0.5","extra":1)"), kMembers},
      {own(R"("URL":"https://x")"), kMembers},
      {own(R"("url":5,"key_env":"K","model":"m")"), kTypes},
      {own(R"("key_env":"K","model":"m")"), kNeeds},
      {own(R"("url":"https://x","model":5)"), kNeeds},
      {own(R"("url":"https://x","key_env":null,"model":"m")"), kTypes},
      {own(R"("url":"https://x","key_env":"K")"), kNeeds},
      {own(R"("url":"http://10.0.0.5","key_env":"K","model":"m")"), kUrl},
      {own(R"("url":"https://x?q","key_env":"bad","model":" ")"), kUrl},
      {own(R"("url":"https://x","key_env":"1KEY","model":"m")"), kKeyEnv},
      {own(R"("url":"https://x","key_env":"my_key","model":"m")"), kKeyEnv},
      {own(R"("url":"https://x","key_env":"","model":"m")"), kKeyEnv},
      {own(R"("url":"https://x","key_env":"KEY-1","model":"m")"), kKeyEnv},
      {own(R"("url":"https://x","key_env":"K","model":"  ")"), kModel},
      {own(R"("url":"https://x","key_env":"K","model":"a\tb")"), kModel},
      {own(R"("url":"https://x","key_env":"K","model":"m","requests_per_minute":0)"), kRate},
      {own(R"("url":"https://x","key_env":"K","model":"m","requests_per_minute":2.0)"), kRate},
      // Names are visited in byte order, so the fault of "alpha" comes first.
      {R"({"zeta":{},"alpha":"x"})", kTypes},
      {R"({"b":{},"a-b":"x","a0":{"url":1}})", kTypes},
  };
  for (const Case& c : cases) {
    // Puts the input text in any failure report, because the cases share one expectation line.
    SCOPED_TRACE(c.backends);
    EXPECT_EQ(outcome(c.backends), c.message);
  }
}

TEST(ConfigBackends, AcceptedEntries) {
  // Accepted boundaries: a key_env of "_" alone, rates of 1 and 60000, a one-character name "-",
  // an upper-case local host, and an empty object that yields no entries.
  const std::string cases[] = {
      own(R"("url":"https://x","key_env":"_","model":"m")"),
      own(R"("url":"https://x","key_env":"K","model":"m")"),
      own(R"("url":"https://x","key_env":"MY_KEY_2","model":"m","requests_per_minute":60000)"),
      own(R"("url":"http://LOCALHOST:1234","key_env":"K","model":"m","requests_per_minute":1)"),
      R"({"ollama":{"requests_per_minute":1},"brisel":{"requests_per_minute":60000}})",
      R"({"a":{"url":"https://x","key_env":"K","model":"m"},"-":{"url":"https://x","key_env":"K","model":"m"}})",
      R"({})",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(outcome(c), "ok");
  }
}

// zeta's url and model keep their spaces and capitals, an entry without a rate gets 0, and the
// built-in entry equals its built-in row with only the rate set.
TEST(ConfigBackends, EntriesAreSortedAndKeptAsWritten) {
  const auto doc = Json::parse(R"({
    "zeta": {"model": " z model ", "key_env": "ZETA", "url": " https://Zeta.example/v1/ "},
    "ollama": {"requests_per_minute": 30},
    "a0": {"url": "https://a0.example", "key_env": "A0", "model": "m0", "requests_per_minute": 5},
    "a-b": {"url": "https://ab.example", "key_env": "AB", "model": "mab"}
  })");
  ASSERT_TRUE(doc.has_value());
  auto entries = read(std::nullopt, &doc->as_object());
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  Named ollama = *Named::built_in("ollama");
  ollama.requests_per_minute = 30;
  const std::vector<Named> expected = {
      {"a-b", "https://ab.example", {"AB"}, "mab", 0, false},
      {"a0", "https://a0.example", {"A0"}, "m0", 5, false},
      ollama,
      {"zeta", " https://Zeta.example/v1/ ", {"ZETA"}, " z model ", 0, false},
  };
  EXPECT_EQ(*entries, expected);
  // Configuration cannot set text_mode, so its value here comes from the built-in row that
  // built_in_entry keeps.
  EXPECT_TRUE(entries->at(2).text_mode);
}

TEST(ConfigBackends, ARepeatedNameKeepsItsLastValue) {
  // Objects built in code may repeat a name; the last one written stands.
  core::json::Object backends;
  // A core::json::Object built in code accepts the same name twice, unlike what these tests get
  // from parsed text.
  backends.emplace_back("ollama", *Json::parse(R"({"requests_per_minute":5})"));
  backends.emplace_back("ollama", *Json::parse(R"({"requests_per_minute":30})"));
  auto entries = read(std::nullopt, &backends);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().requests_per_minute, 30u);
}

TEST(ConfigBackends, BackendMustNameAnEntryOrABuiltIn) {
  const std::string mine = own(R"("url":"https://x","key_env":"K","model":"m")");
  struct Case {
    std::string backends;
    std::string backend;
    std::string_view message;
  };
  // An empty backend name and a name that differs only in case are refused. A built-in name is
  // accepted with no entries at all.
  const Case cases[] = {
      {"", "mine", kBackend},
      {"", "Mine", kBackend},
      {"", "", kBackend},
      {mine, "Mine", kBackend},
      {mine, "other", kBackend},
      {"", "dolvenra", "ok"},
      {R"({})", "ollama", "ok"},
      {mine, "mine", "ok"},
      {mine, "brisel", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backends + " / " + c.backend);
    EXPECT_EQ(outcome(c.backends, c.backend), c.message);
  }
  // An entry's own fault comes before the check of `backend`.
  EXPECT_EQ(outcome(R"({"mine":{}})", "nope"), kNeeds);
}

}  // namespace
}  // namespace velquorin::config::backends
