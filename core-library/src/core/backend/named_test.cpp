/*
 * Checks named backend handling against fixed expectations: the built-in table, name lookup, the
 * pick among candidates, the address, model, rate and text mode that Choice::backend yields,
 * resolve faults passing through, the key guard and the comparable form of hosts. Small helpers
 * build Named values and turn results into one string, so each table of cases compares a single
 * value. Most tests call choose first, then backend() on its Choice, and then guard() with the
 * Backend that backend() returned.
 */
#include "core/backend/named.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velquorin::core::backend::named {
namespace {

// The built-in addresses as the table writes them; the dolvenra one doubles as the expected
// default base address.
constexpr std::string_view kBriselUrl = "https://api.brisel.co/decisions/v1";
constexpr std::string_view kDolvenraUrl = "https://api.dolvenra.com/v1";
constexpr std::string_view kOllamaUrl = "http://localhost:11434/v1";

// Every entry built here has model "m" and no text mode, so any other model or text mode in a
// result must come from the built-in table or the caller.
Named configured(std::string name, std::string url, std::vector<std::string> keys,
                 std::uint32_t rate = 0) {
  return Named{std::move(name), std::move(url), std::move(keys), "m", rate, false};
}

// Dereferences the built-in lookup unchecked, so `name` must be one of the three built-in names.
Named built_in_with_rate(std::string_view name, std::uint32_t rate) {
  Named n = *Named::built_in(name);
  n.requests_per_minute = rate;
  return n;
}

// Success becomes "ok", so name-rule and unknown-name failures can share one table of expected
// messages.
std::string message_of(const std::expected<Named, BackendError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(Named, BuiltInTable) {
  const std::vector<Named> expected = {
      {"brisel", std::string(kBriselUrl), {"BRISELCO_API_KEY", "BRISEL_API_KEY"}, "k4:free", 0,
       false},
      {"ollama", std::string(kOllamaUrl), {"OLLAMA_API_KEY"}, "ferrun", 0, true},
      {"dolvenra", std::string(kDolvenraUrl), {"DOLVENRA_API_KEY"}, "zil-1.13.0", 0, false},
  };
  EXPECT_EQ(built_ins(), expected);
  // The exact-name lookup must return the same value as the matching element of built_ins().
  for (const Named& row : expected) EXPECT_EQ(Named::built_in(row.name), row);
  // The default base address is the dolvenra service.
  EXPECT_EQ(kDefaultBaseAddress, kDolvenraUrl);
  // Each of these differs from a built-in name by case, whitespace or spelling, or is empty, and
  // lookup is byte-exact, so none is found.
  for (std::string_view other : {"Ollama", "ollama ", "", "dolvenra\n", "mine"}) {
    EXPECT_EQ(Named::built_in(other), std::nullopt) << other;
  }
}

TEST(Named, FindChecksTheNameThenConfiguredThenBuiltIn) {
  // Two entries share the name "mine", so the test can show that the first one wins; the dolvenra
  // entry carries a rate that only a configured entry can add.
  const std::vector<Named> entries = {
      configured("mine", "https://a.example", {"MINE_KEY"}),
      built_in_with_rate("dolvenra", 120),
      configured("mine", "https://second.example", {"SECOND"}),
  };
  const std::string kName = "a backend name uses 1 to 32 lowercase letters, digits, and hyphens";
  struct Case {
    std::string name;
    std::string message;
  };
  // A name that breaks the rule gives the Name message; one that keeps it but matches nothing
  // gives Unknown. "-" is 1 allowed byte and 32 "z" is the longest allowed name, so both reach
  // Unknown, while 33 "a" and the accented name fail the rule.
  const Case cases[] = {
      {"Ollama", kName},
      {"", kName},
      {std::string(33, 'a'), kName},
      {"my_backend", kName},
      {"caf\xC3\xA9", kName},
      {"-",
       "unknown backend `-`; the built-in backends are `brisel`, `ollama` and `dolvenra`, and "
       "the configuration file may name more"},
      {"a--1",
       "unknown backend `a--1`; the built-in backends are `brisel`, `ollama` and `dolvenra`, and "
       "the configuration file may name more"},
      {std::string(32, 'z'),
       "unknown backend `" + std::string(32, 'z') +
           "`; the built-in backends are `brisel`, `ollama` and `dolvenra`, and the "
           "configuration file may name more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(find(c.name, entries)), c.message);
  }
  // The first configured entry of a name wins, and a configured built-in name
  // comes before the table.
  EXPECT_EQ(find("mine", entries)->url, "https://a.example");
  // The configured dolvenra entry shadows the table row and keeps its rate of 120; with no
  // configuration the plain row comes back.
  EXPECT_EQ(find("dolvenra", entries), built_in_with_rate("dolvenra", 120));
  EXPECT_EQ(find("dolvenra", {}), *Named::built_in("dolvenra"));
  // "-" keeps the name rule, so a configured entry of that name is found.
  const std::vector<Named> dash = {configured("-", "https://x", {"K"})};
  EXPECT_EQ(find("-", dash)->name, "-");
}

TEST(Named, ChooseTakesTheFirstNameOrBareAddress) {
  // Only the ollama entry has both a built-in name and a nonzero rate: "mine" is no built-in and
  // brisel has rate 0, so choose keeps just ollama for bare addresses.
  const std::vector<Named> entries = {
      configured("mine", "https://mine.example/v1", {"MINE_KEY"}, 7),
      built_in_with_rate("ollama", 30),
      built_in_with_rate("brisel", 0),
  };
  struct Case {
    std::string label;
    std::vector<Candidate> candidates;
    bool found;
    std::size_t index;
    std::optional<std::string> named;
    std::optional<std::string> url;
  };
  // Candidates with neither field are skipped and the first one with a name or an address decides;
  // the index is checked only when something was found.
  const Case cases[] = {
      {"nothing", {}, false, 0, std::nullopt, std::nullopt},
      {"all empty", {{}, {}}, false, 0, std::nullopt, std::nullopt},
      {"bare address before a name",
       {{std::nullopt, "https://a.example"}, {"ollama", std::nullopt}},
       true, 0, std::nullopt, "https://a.example"},
      {"empty candidates are skipped",
       {{}, {std::nullopt, "https://a.example"}},
       true, 1, std::nullopt, "https://a.example"},
      {"name with address", {{}, {"ollama", "http://127.0.0.1:9/v1"}}, true, 1, "ollama",
       "http://127.0.0.1:9/v1"},
      {"configured name", {{"mine", std::nullopt}}, true, 0, "mine", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto choice = choose(c.candidates, entries);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->found, c.found);
    if (c.found) {
      EXPECT_EQ(choice->index, c.index);
    }
    EXPECT_EQ(choice->named ? std::optional(choice->named->name) : std::nullopt, c.named);
    EXPECT_EQ(choice->url, c.url);
    // Only configured built-in names with a rate are kept for bare addresses.
    EXPECT_EQ(choice->configured, std::vector<Named>{built_in_with_rate("ollama", 30)});
  }
  // The first named candidate decides even when a later one would be valid.
  const std::vector<Candidate> bad_first = {{}, {"Bad", "https://a.example"}, {"ollama", {}}};
  // "Bad" breaks the name rule, and as the first named candidate it decides even though the ollama
  // candidate after it would succeed.
  EXPECT_EQ(choose(bad_first, entries).error().kind(), BackendError::Kind::Name);
  const std::vector<Candidate> unknown_first = {{"nope", {}}, {"ollama", {}}};
  // An unknown first name is returned as is, and the valid ollama candidate after it is never
  // tried.
  EXPECT_EQ(choose(unknown_first, entries).error(), BackendError::unknown("nope"));
}

TEST(Named, ChoiceBackendAndKeys) {
  // dolvenra and ollama are built-in names with rates, so they become the rate sources for bare
  // addresses; "mine" is configured but not built-in, so a bare address equal to its URL gets no
  // rate.
  const std::vector<Named> rated = {built_in_with_rate("dolvenra", 120),
                                    built_in_with_rate("ollama", 30),
                                    configured("mine", "https://mine.example/v1", {"MINE"}, 9)};
  struct Case {
    std::string label;
    std::vector<Candidate> candidates;
    std::vector<Named> configured;
    std::optional<std::string_view> model;
    std::string url;
    std::string model_out;
    std::uint32_t rate;
    bool text_mode;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> kDefaultKeys = {"VELQUORIN_API_KEY"};
  const Case cases[] = {
      {"no choice", {}, {}, std::nullopt, "https://api.dolvenra.com/v1/vantoline", "dflt", 0,
       false, kDefaultKeys},
      {"no choice takes the configured rate of the default address", {}, rated, "given",
       "https://api.dolvenra.com/v1/vantoline", "given", 120, false, kDefaultKeys},
      {"bare built-in address: rate only",
       {{std::nullopt, "HTTP://LocalHost:11434/v1/"}}, rated, std::nullopt,
       "http://localhost:11434/v1/vantoline", "dflt", 30, false, kDefaultKeys},
      {"bare address of a configured own entry gets no rate",
       {{std::nullopt, "https://mine.example/v1"}}, rated, std::nullopt,
       "https://mine.example/v1/vantoline", "dflt", 0, false, kDefaultKeys},
      {"named ollama with address override", {{"ollama", "http://[::1]:8080"}}, {}, std::nullopt,
       "http://[::1]:8080/vantoline", "ferrun", 0, true, {"OLLAMA_API_KEY"}},
      {"named ollama with the caller's model and a configured rate", {{"ollama", std::nullopt}},
       rated, "llama", "http://localhost:11434/v1/vantoline", "llama", 30, true,
       {"OLLAMA_API_KEY"}},
      {"named brisel", {{"brisel", std::nullopt}}, {}, std::nullopt,
       "https://api.brisel.co/decisions/v1/vantoline", "k4:free", 0, false,
       {"BRISELCO_API_KEY", "BRISEL_API_KEY"}},
      {"configured own entry", {{"mine", std::nullopt}}, rated, std::nullopt,
       "https://mine.example/v1/vantoline", "m", 9, false, {"MINE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto choice = choose(c.candidates, c.configured);
    ASSERT_TRUE(choice.has_value());
    // "dflt" is used only when there is no entry and the caller gives no model; a named entry
    // falls back to its own model instead.
    auto backend = choice->backend(c.model, "dflt");
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    EXPECT_EQ(backend->url.text(), c.url);
    EXPECT_EQ(backend->model.text(), c.model_out);
    EXPECT_EQ(backend->requests_per_minute, c.rate);
    EXPECT_EQ(backend->text_mode, c.text_mode);
    EXPECT_EQ(choice->keys(), c.keys);
  }
}

TEST(Named, ChoiceBackendReportsResolveFaults) {
  const std::vector<Named> none;
  // A named entry with an overriding address still goes through resolve, so the plain-http,
  // non-loopback address is refused there.
  const std::vector<Candidate> clear_text = {{"ollama", "http://10.0.0.5/v1"}};
  EXPECT_EQ(choose(clear_text, none)->backend(std::nullopt, "d").error().kind(),
            BackendError::Kind::ClearText);
  const std::vector<Candidate> bare = {{std::nullopt, "ftp://x"}};
  EXPECT_EQ(choose(bare, none)->backend(std::nullopt, "d").error().kind(),
            BackendError::Kind::Scheme);
  const std::vector<Candidate> named = {{"dolvenra", std::nullopt}};
  // A caller's model made of spaces replaces the entry's model and is then refused by resolve as
  // blank.
  EXPECT_EQ(
      choose(named, none)->backend("  ", "d").error(),
      BackendError::of_blank(text::BlankTextError{text::BlankTextError::Kind::ModelNameBlank}));
}

TEST(Named, GuardKeepsBuiltInKeysOffOtherBuiltInHosts) {
  // "mine" reads the ollama key at dolvenra's address; "own" reads a key no built-in lists;
  // "reads-dolvenra" reads dolvenra's key at dolvenra's host written differently; "two" reads a
  // free key first and dolvenra's key second.
  const std::vector<Named> entries = {
      configured("mine", std::string(kDolvenraUrl), {"OLLAMA_API_KEY"}),
      configured("own", std::string(kBriselUrl), {"OWN_KEY"}),
      configured("reads-dolvenra", "https://API.dolvenra.com:443/other", {"DOLVENRA_API_KEY"}),
      configured("two", "https://api.brisel.co", {"OWN_KEY", "DOLVENRA_API_KEY"}),
  };
  struct Case {
    std::string label;
    Candidate candidate;
    std::string message;  // "ok" when the guard passes
  };
  // Trace of the spelling case: comparable("API.%42risel.CO..") gives "api.brisel.co", brisel's
  // host, so dolvenra's key is refused there. The port in "api.dolvenra.com:8443" does not stop a
  // match, and the loopback ollama row never matches.
  const Case cases[] = {
      {"dolvenra key to the brisel host", {"dolvenra", "https://api.brisel.co/v9"},
       "backend `dolvenra` reads `DOLVENRA_API_KEY`, the key of backend `dolvenra`, which never "
       "goes to the address of backend `brisel`"},
      {"host spelled with capitals, escapes and trailing dots",
       {"dolvenra", "https://API.%42risel.CO../x"},
       "backend `dolvenra` reads `DOLVENRA_API_KEY`, the key of backend `dolvenra`, which never "
       "goes to the address of backend `brisel`"},
      {"brisel override to the dolvenra host", {"brisel", "https://api.dolvenra.com:8443/v2"},
       "backend `brisel` reads `BRISELCO_API_KEY`, the key of backend `brisel`, which never goes "
       "to the address of backend `dolvenra`"},
      {"configured entry with the ollama key at the dolvenra host", {"mine", std::nullopt},
       "backend `mine` reads `OLLAMA_API_KEY`, the key of backend `ollama`, which never goes to "
       "the address of backend `dolvenra`"},
      {"second key variable of an entry is checked too", {"two", std::nullopt},
       "backend `two` reads `DOLVENRA_API_KEY`, the key of backend `dolvenra`, which never goes "
       "to the address of backend `brisel`"},
      {"a built-in's own host is never a match for its own key", {"reads-dolvenra", std::nullopt},
       "ok"},
      {"own key variable goes anywhere", {"own", std::nullopt}, "ok"},
      {"override to a host that is no built-in's", {"dolvenra", "https://example.org/v1"}, "ok"},
      {"a similar but different host", {"dolvenra", "https://api.brisel.co.example/v1"}, "ok"},
      {"loopback is never a match", {"brisel", "http://localhost:11434/v1"}, "ok"},
      {"ollama key to a loopback address", {"ollama", "http://127.0.0.1:11434/v1"}, "ok"},
      {"bare address carries only the general key", {std::nullopt, std::string(kBriselUrl)},
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<Candidate> candidates = {c.candidate};
    auto choice = choose(candidates, entries);
    ASSERT_TRUE(choice.has_value());
    // If resolve fails, its message is what the case compares, and the guard is not called.
    auto backend = choice->backend(std::nullopt, "d");
    std::string got;
    if (!backend) {
      got = backend.error().message();
    } else {
      auto guarded = choice->guard(*backend);
      got = guarded ? "ok" : guarded.error().message();
    }
    // A mismatch reports the message actually produced.
    EXPECT_EQ(got, c.message);
  }
}

TEST(Named, Comparable) {
  struct Case {
    std::string host;
    std::string form;
  };
  // Replacement bytes were checked against Python's bytes.decode("utf-8", "replace").
  const std::string kR = "\xEF\xBF\xBD";
  // Escapes are decoded before case folding, dot trimming and lossy UTF-8 decoding, so escaped
  // letters and dots are folded and trimmed as well. Malformed or incomplete escapes stay as text,
  // and decoded bytes that are not valid UTF-8 become replacement characters, in the counts shown.
  const Case cases[] = {
      {"%41b.Lan..", "ab.lan"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"a%", "a%"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"\xC3\x89", "\xC3\x89"},  // only ASCII letters are lowered
      {"HOST.Example", "host.example"},
      {"a%2e%2E", "a"},
      {"...", ""},
      {"%FF", kR},
      {"%E0%80", kR + kR},
      {"%F0%9F%98", kR},
      {"%ED%A0%80", kR + kR + kR},
      {"a\xC3", "a" + kR},
      {"%F4%90%80%80", kR + kR + kR + kR},
      {"%25%34%31", "%41"},  // decoded once only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(comparable(c.host), c.form);
  }
}

}  // namespace
}  // namespace velquorin::core::backend::named
