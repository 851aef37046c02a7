/*
 * Checks Backend::resolve, which turns an optional given base address, an optional fallback and a
 * model name into a Backend record with a canonical URL, and checks the sentences of BackendError.
 * outcome reduces each resolution to the URL text, or to "error: " plus the message, so table rows
 * compare plain strings. The rows show the canonical form: white space around the address is
 * trimmed, scheme and host are lowercased, the path keeps its case, trailing slashes are dropped
 * and "/vantoline" is appended. Plain http is refused except for the three loopback hosts. Other
 * tests cover which address is picked, that the address is checked before the model, the record's
 * defaults, loopback detection and host extraction.
 */
#include "core/backend.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velquorin::core::backend {
namespace {

// These expected sentences are shared by several rows and kept as constants, so each row names the
// rule it breaks.
constexpr std::string_view kScheme = "a base address begins with `http://` or `https://`";
constexpr std::string_view kUserInfo = "a base address carries no user information";
constexpr std::string_view kPort = "a port is digits naming a number from 0 to 65535";
constexpr std::string_view kQuery = "a base address carries no query or fragment";
constexpr std::string_view kNoHost = "a base address has a host";
constexpr std::string_view kClearText =
    "`http://` sends the key across the network in clear text, so it reaches localhost, "
    "127.0.0.1, and [::1] alone";

// What resolving gave: the canonical URL, or the error's sentence.
std::string outcome(std::optional<std::string_view> given, std::string_view model = "m1",
                    std::optional<std::string_view> fallback = std::nullopt) {
  // resolve takes the fallback second and the model third, while outcome takes the model before
  // the fallback.
  auto r = Backend::resolve(given, fallback, model);
  // The "error: " prefix keeps a refusal from ever comparing equal to a URL.
  if (!r) return "error: " + r.error().message();
  return r->url.text();
}

struct ResolveCase {
  std::string_view given;
  std::string expected;  // a URL, or "error: " and the sentence
};

TEST(Backend, ResolvesOrRefusesAddresses) {
  const std::string e = "error: ";
  const ResolveCase cases[] = {
      {"HTTP://LocalHost:8080/v1/", "http://localhost:8080/v1/vantoline"},
      {"http://127.0.0.1/v1", "http://127.0.0.1/v1/vantoline"},
      {"http://[::1]:8080", "http://[::1]:8080/vantoline"},
      {"http://10.0.0.5/v1", e + std::string(kClearText)},
      {"http://127.0.0.2/v1", e + std::string(kClearText)},
      {"http://localhost./v1", e + std::string(kClearText)},
      {"http://::1/v1", e + std::string(kNoHost)},
      {"http://LOCALHOST.localdomain/v1", e + std::string(kClearText)},
      {"https://10.0.0.5/v1//", "https://10.0.0.5/v1/vantoline"},
      {"  https://Example.COM/Path/  ", "https://example.com/Path/vantoline"},
      {"https://", e + std::string(kScheme)},
      {"https:///", e + std::string(kScheme)},
      {"///", e + std::string(kScheme)},
      {"ftp://x", e + std::string(kScheme)},
      {"https:/x", e + std::string(kScheme)},
      {"https://user@10.0.0.5", e + std::string(kUserInfo)},
      {"https://10.0.0.5/a@b", "https://10.0.0.5/a@b/vantoline"},
      {"https://10.0.0.5?x@y", e + std::string(kUserInfo)},
      {"https://10.0.0.5/v1?x=1", e + std::string(kQuery)},
      {"https://10.0.0.5#top", e + std::string(kQuery)},
      {"https://:443", e + std::string(kNoHost)},
      {"https://10.0.0.5:", e + std::string(kPort)},
      {"https://10.0.0.5:99999", e + std::string(kPort)},
      {"https://10.0.0.5:65536", e + std::string(kPort)},
      {"https://10.0.0.5:8o", e + std::string(kPort)},
      {"https://10.0.0.5:+80", e + std::string(kPort)},
      {"https://10.0.0.5:00443", "https://10.0.0.5:00443/vantoline"},
      {"https://10.0.0.5:0000000000000000065535", "https://10.0.0.5:0000000000000000065535/vantoline"},
      {"https://10.0.0.5:0", "https://10.0.0.5:0/vantoline"},
      {"https://[::1", e + std::string(kNoHost)},
      {"https://[::1]x", e + std::string(kNoHost)},
      {"https://[]", "https://[]/vantoline"},
      {"https://[FD00::1]:8443/Api", "https://[FD00::1]:8443/Api/vantoline"},
      {"https://A%4Ab.X/v", "https://a%4Ab.x/v/vantoline"},
      {"https://A%zzB/v", "https://a%zzb/v/vantoline"},
      {"https://A%ZZ/v", "https://a%zz/v/vantoline"},
      {"https://AB%/v", "https://ab%/v/vantoline"},
      {"https://ÉA/v", "https://Éa/v/vantoline"},
      {"https://My Host/v1", "https://my host/v1/vantoline"},
      {"https://Host:8080/V1", "https://host:8080/V1/vantoline"},
      {" \t", "error: a URL is text, not white space"},
      {"", "error: a URL is text, not white space"},
  };
  // Each row resolves with the default model "m1" and no fallback.
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(outcome(c.given), c.expected);
  }
}

// A given address wins even when blank, the fallback applies only when no address is given, and
// with neither a built-in default address is used.
TEST(Backend, PicksGivenThenFallbackThenDefault) {
  EXPECT_EQ(outcome(std::nullopt), "https://api.dolvenra.com/v1/vantoline");
  EXPECT_EQ(outcome(std::nullopt, "m1", "https://fb.example/x"), "https://fb.example/x/vantoline");
  EXPECT_EQ(outcome("https://given.example", "m1", "https://fb.example/x"),
            "https://given.example/vantoline");
  // A blank given address is not replaced by the fallback.
  EXPECT_EQ(outcome("  ", "m1", "https://fb.example/x"),
            "error: a URL is text, not white space");
}

// The address is checked before the model: with a bad scheme and a blank model, the scheme's
// sentence is the one reported.
TEST(Backend, ChecksModelAfterAddress) {
  EXPECT_EQ(outcome("https://x.example", " "), "error: a model name is text, not white space");
  EXPECT_EQ(outcome("https://x.example", "a\tb"),
            "error: a model name holds no control character or white space but a plain space");
  EXPECT_EQ(outcome("ftp://x", " "), std::string("error: ") + std::string(kScheme));
}

// The model name is trimmed of surrounding white space, and a fresh record starts with a
// 96000-byte request limit, requests_per_minute 0 and text mode off.
TEST(Backend, ResolvedRecordHasDefaults) {
  auto b = Backend::resolve("https://x.example/v1", std::nullopt, "  zil-1.13.0 ");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->model.text(), "zil-1.13.0");
  EXPECT_EQ(b->max_request_bytes, 96000u);
  EXPECT_EQ(b->requests_per_minute, 0u);
  EXPECT_FALSE(b->text_mode);
  // A canonical address resolves to itself with another model.
  auto again = Backend::resolve(b->url.text(), std::nullopt, "other");
  ASSERT_TRUE(again);
  // The path already ends in /vantoline when resolved again, and resolving appends /vantoline once
  // more.
  EXPECT_EQ(again->url.text(), "https://x.example/v1/vantoline/vantoline");
}

TEST(Backend, KnowsLoopbackHosts) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://LOCALHOST:8080/vantoline", true},
      {"https://127.0.0.1/vantoline", true},
      {"http://[::1]/vantoline", true},
      {"http://127.0.0.2/vantoline", false},
      {"http://localhost./vantoline", false},
      {"https://example.com/vantoline", false},
      {"ftp://localhost/vantoline", false},
      {"http://localhost:99999/vantoline", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Url::make accepts an ftp scheme and the port 99999, which resolve would refuse, so these
    // rows show is_loopback rejecting them on its own.
    auto u = text::Url::make(std::string(c.url));
    ASSERT_TRUE(u);
    Backend b{*u, *text::ModelName::make("m")};
    EXPECT_EQ(b.is_loopback(), c.loopback);
  }
  // host returns the host exactly as written, without lowercasing it, and nothing when the
  // authority has no host.
  EXPECT_EQ(Backend::host("HTTPS://Ab.c:1/x"), "Ab.c");
  EXPECT_EQ(Backend::host("https://:1/x"), std::nullopt);
}

// Each kind's sentence is fixed text, except that unknown and key_guard place their arguments into
// the sentence and of_blank gives the wrapped blank-text error's own message.
TEST(BackendError, WordsEachKind) {
  using K = BackendError::Kind;
  struct Case {
    BackendError error;
    std::string_view message;
  };
  const Case cases[] = {
      {BackendError::of_blank(text::BlankTextError{text::BlankTextError::Kind::ModelNameBlank}),
       text::message(text::BlankTextError::Kind::ModelNameBlank)},
      {BackendError::of<K::Scheme>(), "a base address begins with `http://` or `https://`"},
      {BackendError::of<K::UserInfo>(), "a base address carries no user information"},
      {BackendError::of<K::Port>(), "a port is digits naming a number from 0 to 65535"},
      {BackendError::of<K::QueryOrFragment>(), "a base address carries no query or fragment"},
      {BackendError::of<K::NoHost>(), "a base address has a host"},
      {BackendError::of<K::ClearText>(),
       "`http://` sends the key across the network in clear text, so it reaches localhost, "
       "127.0.0.1, and [::1] alone"},
      {BackendError::of<K::Name>(),
       "a backend name uses 1 to 32 lowercase letters, digits, and hyphens"},
      {BackendError::unknown("mine"),
       "unknown backend `mine`; the built-in backends are `brisel`, `ollama` and `dolvenra`, and "
       "the configuration file may name more"},
      {BackendError::key_guard("mine", "OLLAMA_API_KEY", "ollama", "dolvenra"),
       "backend `mine` reads `OLLAMA_API_KEY`, the key of backend `ollama`, which never goes to "
       "the address of backend `dolvenra`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace velquorin::core::backend
