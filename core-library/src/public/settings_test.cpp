/*
 * Tests EngineBuilder, which reads its settings from the process environment in from_env, lets
 * setters change them and checks the whole set in resolve, which yields a Resolved value. Each
 * test installs a FakeEnvironment, usually with a TempFolder as HOME, before it calls from_env,
 * because the builder reads the variables at that moment. The fresh() and resolved() helpers
 * depend on that order. Refusals are compared by their exact message text, so any change of
 * wording in the settings code must also change these expectations. The tests also pin down which
 * stage refuses each input: from_env, a setter, or only resolve.
 */
#include "public/settings.h"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/fake_environment.h"
#include "testing/temp_folder.h"

namespace velquorin::public_::settings {
namespace {

using test::FakeEnvironment;
using test::TempFolder;
using test::Variables;

// Success gives the empty string, so comparing it with any expected refusal message fails rather
// than passing by accident.
std::string message_of(const std::expected<EngineBuilder, error::Error>& b) {
  return b ? std::string() : b.error().message();
}

// Dereferences without a check, so it is only for environments that from_env accepts; every caller
// installs its FakeEnvironment first.
EngineBuilder fresh() { return *EngineBuilder::from_env(); }

// The fake environment lives only for this call, so both from_env and resolve see vars. A refusal
// from from_env is passed on unchanged, before resolve is ever reached.
std::expected<Resolved, error::Error> resolved(Variables vars) {
  FakeEnvironment env(std::move(vars));
  auto b = EngineBuilder::from_env();
  if (!b) return std::unexpected(b.error());
  return std::move(*b).resolve();
}

struct EnvCase {
  std::string_view name, variable, value, message;
};
// Every row here is refused by from_env itself. The number readers take plain digits only: a sign,
// a leading space, zero and a value too large for a 64-bit count all get the same message. The
// token limit's message allows 0, unlike the byte and rate limits.
constexpr EnvCase kEnvRefusals[] = {
    {"bytes with a sign", "VELQUORIN_MAX_REQUEST_BYTES", "+5",
     "VELQUORIN_MAX_REQUEST_BYTES takes a whole number of at least 1"},
    {"bytes with a space", "VELQUORIN_MAX_REQUEST_BYTES", " 5",
     "VELQUORIN_MAX_REQUEST_BYTES takes a whole number of at least 1"},
    {"bytes zero", "VELQUORIN_MAX_REQUEST_BYTES", "0",
     "VELQUORIN_MAX_REQUEST_BYTES takes a whole number of at least 1"},
    {"bytes overflow", "VELQUORIN_MAX_REQUEST_BYTES", "18446744073709551616",
     "VELQUORIN_MAX_REQUEST_BYTES takes a whole number of at least 1"},
    {"rate too high", "VELQUORIN_REQUESTS_PER_MINUTE", "60001",
     "VELQUORIN_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000"},
    {"rate zero", "VELQUORIN_REQUESTS_PER_MINUTE", "0",
     "VELQUORIN_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000"},
    {"tokens signed", "VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL", "+5",
     "VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL takes a whole number of 0 or more"},
    {"own key not UTF-8", "VELQUORIN_API_KEY", "\xff", "VELQUORIN_API_KEY is not valid UTF-8"},
    {"cache not UTF-8", "VELQUORIN_CACHE", "\xc3", "VELQUORIN_CACHE is not valid UTF-8"},
};

// HOME points at an empty temporary folder, so each case differs from a valid setup by exactly one
// variable; SCOPED_TRACE names the row that fails.
TEST(EngineBuilder, RefusesBadEnvironment) {
  TempFolder home;
  for (const EnvCase& c : kEnvRefusals) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env({{"HOME", home.path().string()}, {std::string(c.variable), std::string(c.value)}});
    EXPECT_EQ(message_of(EngineBuilder::from_env()), c.message);
  }
}

TEST(EngineBuilder, ReadsNumbersAndKeys) {
  TempFolder home;
  FakeEnvironment env({{"HOME", home.path().string()},
                       {"VELQUORIN_MAX_REQUEST_BYTES", "5"},
                       {"VELQUORIN_REQUESTS_PER_MINUTE", "60000"},
                       {"VELQUORIN_MAX_ESTIMATED_INPUT_TOKENS_TOTAL", "0"},
                       {"VELQUORIN_API_KEY", "sk-one"},
                       {"DOLVENRA_API_KEY", "sk-two"},
                       {"BRISEL_API_KEY", "\xff"},
                       {"OLLAMA_API_KEY", "  "},
                       {"VELQUORIN_CACHE", " "}});
  auto b = EngineBuilder::from_env();
  ASSERT_TRUE(b) << b.error().message();
  // These are edge values that are accepted: 5 bytes, exactly 60000 requests per minute (the top
  // of the range) and a token limit of 0, which comes back as a set optional holding 0 rather than
  // as no limit.
  EXPECT_EQ(b->largest_request(), 5u);
  EXPECT_EQ(b->requests_per_minute(), 60000u);
  EXPECT_EQ(b->estimated_input_limit(), std::optional<std::uint64_t>(0));
  // Of the four ..._API_KEY variables, only the two with usable text are captured. The one that is
  // not valid UTF-8 and the one of blanks are dropped without a refusal, whereas VELQUORIN_API_KEY
  // with bad UTF-8 is refused outright.
  const KeyMap& keys = b->captured().keys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("VELQUORIN_API_KEY").reveal(), "sk-one");
  EXPECT_EQ(keys.at("DOLVENRA_API_KEY").reveal(), "sk-two");
  // A VELQUORIN_CACHE of one blank still leaves the seeded default folder in place.
  EXPECT_TRUE(b->seeded().default_folder);
}

// Streaming a Secret must not write its text; only reveal() gives the text back, as the key checks
// above use it.
TEST(EngineBuilder, SecretIsNeverPrinted) {
  std::ostringstream out;
  out << Secret("sk-hidden");
  EXPECT_EQ(out.str().find("sk-hidden"), std::string::npos);
}

// These setters return an expected and refuse at the call, not at resolve. A throttle takes 1
// through 32 inclusive, and a timeout must be above zero and at most 86400 seconds, so one
// nanosecond over is refused. Empty paths are refused, but a path of a single space is accepted.
TEST(EngineBuilder, SettersCheckAtOnce) {
  TempFolder home;
  FakeEnvironment env({{"HOME", home.path().string()}});
  EXPECT_EQ(message_of(fresh().throttle(0)), "a throttle is a whole number from 1 through 32");
  EXPECT_EQ(message_of(fresh().throttle(33)), "a throttle is a whole number from 1 through 32");
  EXPECT_TRUE(fresh().throttle(32));
  EXPECT_TRUE(fresh().timeout(std::chrono::seconds(86400)));
  EXPECT_EQ(message_of(fresh().timeout(std::chrono::seconds(86400) + std::chrono::nanoseconds(1))),
            "a timeout is at most 86400 seconds");
  EXPECT_EQ(message_of(fresh().timeout(std::chrono::nanoseconds(0))), "a timeout is a time above zero");
  EXPECT_EQ(message_of(fresh().max_requests(0)), "a request limit is a whole number of 1 or more");
  EXPECT_EQ(message_of(fresh().replay("")), "a recording folder is a path, not empty");
  EXPECT_EQ(message_of(fresh().profile(std::filesystem::path())), "a profile file is a path, not empty");
  EXPECT_EQ(message_of(fresh().cache_at("")), "a cache folder is a path, not empty");
  EXPECT_TRUE(fresh().cache_at(" "));
}

struct ResolveCase {
  std::string_view name;
  Variables vars;
  std::string_view message;
};

// These refusals come only from resolve. Every message is also checked for the key text, so an
// error never echoes the secret back. The key is caught in the address even when percent-encoded.
// The batch variable takes lowercase max or plain digits from 1 up. With an empty environment and
// no cache choice, resolve finds no default cache folder.
TEST(EngineBuilder, ResolveRefusals) {
  TempFolder home;
  const std::string h = home.path().string();
  const ResolveCase cases[] = {
      {"key in the address",
       {{"HOME", h}, {"VELQUORIN_BASE_URL", "http://127.0.0.1:9/sk-secret"}, {"VELQUORIN_API_KEY", "sk-secret"}},
       "the backend address contains the API key; keep the key out of the address"},
      {"key percent-encoded in the address",
       {{"HOME", h}, {"VELQUORIN_BASE_URL", "http://127.0.0.1:9/%73k-secret"}, {"VELQUORIN_API_KEY", "sk-secret"}},
       "the backend address contains the API key; keep the key out of the address"},
      {"batch in capitals", {{"HOME", h}, {"VELQUORIN_BATCH", "MAX"}},
       "VELQUORIN_BATCH takes max or a whole number of at least 1"},
      {"batch zero", {{"HOME", h}, {"VELQUORIN_BATCH", "0"}},
       "VELQUORIN_BATCH takes max or a whole number of at least 1"},
      {"batch after a space", {{"HOME", h}, {"VELQUORIN_BATCH", " 8"}},
       "VELQUORIN_BATCH takes max or a whole number of at least 1"},
      {"batch with a sign", {{"HOME", h}, {"VELQUORIN_BATCH", "+8"}},
       "VELQUORIN_BATCH takes max or a whole number of at least 1"},
      {"no home and the default cache", {},
       "no default cache folder is available; set VELQUORIN_CACHE or use no_cache"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolved(c.vars);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().message().find("sk-secret"), std::string::npos);
  }
}

// A malformed VELQUORIN_BATCH gets past from_env. An explicit batch setting then takes its place,
// so resolve succeeds with max; no_cache keeps the cache out of the picture.
TEST(EngineBuilder, TheBatchSetterReplacesABadBatchVariable) {
  TempFolder home;
  FakeEnvironment env({{"HOME", home.path().string()}, {"VELQUORIN_BATCH", " 8"}});
  auto r = fresh().batch(core::batch::Setting::max()).no_cache().resolve();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->batch, core::batch::Setting::max());
}

// Three unreadable profiles: a missing file, a file of 1024 * 1024 + 1 spaces, and a folder.
// profile() accepts each path at once, and the file is read only at resolve, which reports all
// three with a single Local-kind message.
TEST(EngineBuilder, ProfileFileIsReadSafely) {
  TempFolder home;
  FakeEnvironment env({{"HOME", home.path().string()}});
  const auto big = home / "big.json";
  std::ofstream(big) << std::string(1024 * 1024 + 1, ' ');
  const std::filesystem::path unreadable[] = {home / "missing.json", big, home.path()};
  for (const auto& file : unreadable) {
    SCOPED_TRACE(file.string());
    auto b = fresh().profile(file);
    ASSERT_TRUE(b);
    auto r = std::move(*b).no_cache().resolve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Local);
    EXPECT_EQ(r.error().message(), "the profile file could not be read");
  }
}

// With HOME and a key, resolve picks a default cache, marks it private and hands the key back
// through key_source. The write folder is only named, not created. An explicit VELQUORIN_CACHE is
// not marked private, and with no key at all key_source gives NoKey.
TEST(EngineBuilder, FoldersAndKeySource) {
  TempFolder home;
  {
    auto r = resolved({{"HOME", home.path().string()}, {"VELQUORIN_API_KEY", "sk-x"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->folders.cache);
    EXPECT_TRUE(r->folders.private_folder);
    EXPECT_EQ(r->key_source().value(), "sk-x");
    EXPECT_FALSE(std::filesystem::exists(*r->folders.write)) << "folders are not created at build";
  }
  {
    auto r = resolved({{"HOME", home.path().string()}, {"VELQUORIN_CACHE", (home / "c").string()}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->folders.private_folder);
    EXPECT_EQ(r->key_source().error().kind(), velquorin::engine::error::Error::Kind::NoKey);
  }
  // Record and replay must name one folder, and "a" and "a/" count as the same one. Once they
  // agree, the recording folder turns the cache off.
  FakeEnvironment env({{"HOME", home.path().string()}});
  auto two = fresh().record(home / "a");
  auto r = std::move(*std::move(*two).replay(home / "b")).resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "record and replay name two different folders, and one engine keeps one");
  auto same = std::move(*std::move(*fresh().record(home / "a")).replay(home / "a/")).resolve();
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->folders.cache);
}

// The config file names a backend "mine" with its own address, key variable and model. The rows
// rank the sources. The config entry alone gives all three. An environment address alone drops the
// entry, leaving the default model and VELQUORIN_API_KEY. An environment name plus an address
// keeps the entry's model and key variable but the environment's address. The base_url setter
// beats both and gives a bare address again.
TEST(EngineBuilder, BackendChoiceRanks) {
  TempFolder home;
  const auto config_dir = home / "Library/Application Support/velquorin";
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "config.json")
      << R"({"schema":"velquorin.config/1","backend":"mine","backends":{"mine":)"
         R"({"url":"http://127.0.0.1:7/mine","key_env":"MINE_KEY","model":"m1"}}})";
  const std::string h = home.path().string();
  struct Case {
    std::string_view name;
    Variables vars;
    std::optional<std::string> base_url;
    std::string_view address, model, key_variable;
  };
  const Case cases[] = {
      {"the configured entry",
       {{"HOME", h}},
       std::nullopt,
       "http://127.0.0.1:7/mine",
       "m1",
       "MINE_KEY"},
      {"an environment address alone is a bare address",
       {{"HOME", h}, {"VELQUORIN_BASE_URL", "http://127.0.0.1:8"}},
       std::nullopt,
       "http://127.0.0.1:8",
       "zil-1.13.0",
       "VELQUORIN_API_KEY"},
      {"an environment name takes the environment address",
       {{"HOME", h}, {"VELQUORIN_BASE_URL", "http://127.0.0.1:8"}, {"VELQUORIN_BACKEND", "mine"}},
       std::nullopt,
       "http://127.0.0.1:8",
       "m1",
       "MINE_KEY"},
      {"the setter's address wins over both",
       {{"HOME", h}, {"VELQUORIN_BASE_URL", "http://127.0.0.1:8"}, {"VELQUORIN_BACKEND", "mine"}},
       "http://127.0.0.1:9",
       "http://127.0.0.1:9",
       "zil-1.13.0",
       "VELQUORIN_API_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env(c.vars);
    auto b = EngineBuilder::from_env();
    ASSERT_TRUE(b) << b.error().message();
    if (c.base_url) b = std::move(*b).base_url(*c.base_url);
    ASSERT_TRUE(b) << b.error().message();
    auto r = std::move(*b).no_cache().resolve();
    ASSERT_TRUE(r) << r.error().message();
    // The expected address goes through Backend::resolve so that it takes the same form as the
    // resolved one before the two are compared.
    EXPECT_EQ(r->backend.url,
              core::backend::Backend::resolve(c.address, std::nullopt, c.model).value().url);
    EXPECT_EQ(r->backend.model.text(), c.model);
    EXPECT_EQ(r->key_variable, c.key_variable);
  }
}

TEST(EngineBuilder, ARecordingFolderSetsTheCacheAside) {
  TempFolder home;
  FakeEnvironment env({{"HOME", home.path().string()}});
  auto r = std::move(*fresh().record(home / "rec")).resolve();
  ASSERT_TRUE(r) << r.error().message();
  // A recording alone yields the recording folder, no second folder and both flags false, so no
  // cache is used beside it.
  EXPECT_EQ(r->folders, (Folders{home / "rec", std::nullopt, false, false}));
  auto beside = std::move(*std::move(*fresh().record(home / "rec")).cache_at(home / "c")).resolve();
  // Naming a cache folder alongside a recording is accepted by the setter but refused at resolve.
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().message(),
            "a cache folder is record and replay on one folder, so it stands beside neither");
}

}  // namespace
}  // namespace velquorin::public_::settings
