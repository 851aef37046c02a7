/*
 * Tests for the configuration reader and its environment: which variable values count as set, how
 * a replaced source is put back, that a fork during a replacement does not inherit a held lock,
 * how the paths join HOME, and each refusal Config::read gives, compared by message text. The
 * ConfigFile fixture gives every test a fresh folder as HOME through a fake environment, so path()
 * always points inside it. write() puts a document at that path with a chosen mode, and outcome()
 * reduces a read to one string so that most tests are tables of text and expected result.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "testing/child.h"
#include "testing/watchdog.h"
#include "testing/fake_environment.h"
#include "testing/temp_folder.h"

namespace velquorin::config {
namespace {

namespace fs = std::filesystem;

// Each text must equal what ConfigError::message() gives for its kind, because the tables compare
// only these strings; a reworded message has to change here too.
constexpr std::string_view kCouldNotRead = "the configuration file could not be read";
constexpr std::string_view kNotClosed = "the configuration file is not valid closed JSON";
constexpr std::string_view kSchemaMessage =
    "configuration field `schema` must be `velquorin.config/1`";
constexpr std::string_view kBackendType = "configuration field `backend` must be a string";
constexpr std::string_view kBackendsType = "configuration field `backends` must be an object";
constexpr std::string_view kCacheType = "configuration field `cache` must be true or false";
constexpr std::string_view kCacheBytes =
    "configuration field `cache_bytes` must be a whole number greater than zero";
constexpr std::string_view kModelType = "configuration field `model` must be a string";
constexpr std::string_view kModelBlank = "configuration field `model` must not be blank";
constexpr std::string_view kUrlType = "configuration field `url` must be a string";
constexpr std::string_view kUrlUnsafe = "configuration field `url` must be a safe backend base";
constexpr std::string_view kPricesPair =
    "configuration prices require both input and output fields";
constexpr std::string_view kPrices =
    "configuration prices are two decimal strings from 0 through 1000000 with at most six "
    "fractional digits";
constexpr std::string_view kUnknown =
    "the configuration file holds a field other than `schema`, `url`, `model`, `cache`, "
    "`cache_bytes`, `usd_per_million_input`, `usd_per_million_output`, `backend`, and "
    "`backends`";
constexpr std::string_view kBackendName =
    "configuration field `backend` must name a built-in backend or an entry of `backends`";
constexpr std::string_view kWritableBackends =
    "the configuration file is writable by another user, so its `backends` are refused; keep it "
    "writable by its owner alone";
constexpr std::string_view kWritableAddress =
    "the configuration file is writable by another user, so its `url` and `backend` are "
    "refused; keep it writable by its owner alone";

// The opening of every well-formed document; doc() appends members after it, so `schema` always
// comes first in the text.
constexpr std::string_view kHead = R"({"schema":"velquorin.config/1")";

// `{"schema":"velquorin.config/1",` + members + `}`.
std::string doc(std::string_view members) {
  std::string out(kHead);
  // With no members no comma is added, because a trailing comma would make the document a "cut
  // short" case that reads as not closed JSON.
  if (!members.empty()) out.append(",").append(members);
  return out + "}";
}

std::string outcome(const std::expected<Config, ConfigError>& r) {
  // Every success collapses to "ok", so success and each error fit one string column; the record's
  // fields are checked separately where they matter.
  return r ? std::string("ok") : r.error().message();
}

// A fresh HOME for every test, seen only through the fake environment.
class ConfigFile : public ::testing::Test {
 protected:
  // Dereferences path() unchecked; this holds because environment_ always sets HOME to the
  // temporary folder's absolute path. home_ is declared before environment_, so the folder exists
  // before the fake environment names it.
  fs::path file() const { return *path(); }

  // The mode is set with chmod after writing, so the file has exactly the asked bits whatever the
  // umask; 0600 keeps it private to the owner, which the routing members need.
  void write(std::string_view text, mode_t mode = 0600) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
  }

  std::string read_outcome() const { return outcome(Config::read(path())); }

  test::TempFolder home_;
  test::FakeEnvironment environment_{test::Variables{{"HOME", home_.path().string()}}};
};

// Traced through variable(): SET is returned with its spaces and tab kept; EMPTY, BLANK and
// NO_BREAK count as blank; NOT_UTF8 and SURROGATE fail the UTF-8 check; ZERO_WIDTH is not blank
// and comes back unchanged; UNSET is missing from the fake source.
TEST(ConfigEnvironment, VariableIsSetValidAndNotBlank) {
  test::FakeEnvironment environment(test::Variables{
      {"SET", "  value\t"},
      {"EMPTY", ""},
      {"BLANK", " \t\n"},
      {"NO_BREAK", "\xC2\xA0\xE3\x80\x80"},
      {"NOT_UTF8", "ab\xFF"},
      {"SURROGATE", "\xED\xA0\x80"},
      {"ZERO_WIDTH", "\xE2\x80\x8B"},
  });
  const std::map<std::string, std::optional<std::string>> expected = {
      {"SET", "  value\t"},    {"EMPTY", std::nullopt},     {"BLANK", std::nullopt},
      {"NO_BREAK", std::nullopt}, {"NOT_UTF8", std::nullopt}, {"SURROGATE", std::nullopt},
      {"ZERO_WIDTH", "\xE2\x80\x8B"}, {"UNSET", std::nullopt},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(variable(name), value) << name;
}

// Ending the fake environment's scope must restore whatever source was there before. The real PATH
// is only compared when set and not empty, since variable() gives nothing for an empty value.
TEST(ConfigEnvironment, ReplacingTheSourceIsUndone) {
  const char* real = std::getenv("PATH");
  {
    test::FakeEnvironment environment(test::Variables{{"PATH", "/fake"}});
    EXPECT_EQ(variable("PATH"), "/fake");
  }
  if (real != nullptr && *real != '\0') {
    EXPECT_EQ(variable("PATH"), real);
  }
}

// A child forked while another thread replaces the environment source
// still reads variables: the lock around the source is never inherited
// held. The old source's copy is made while the source is replaced, and
// here it stalls until the fork is over.
TEST(ConfigEnvironment, AChildForkedWhileTheSourceIsReplacedReadsVariables) {
  // A source whose copy, once armed, signals `copying` and then waits for `forked`.
  // replace_environment copies the old source after leaving the mutex, so the copy is where the
  // replacing thread stalls.
  struct Stalling {
    std::shared_ptr<test::Event> copying, forked;
    std::shared_ptr<std::atomic<bool>> armed;
    Stalling(std::shared_ptr<test::Event> c, std::shared_ptr<test::Event> f,
             std::shared_ptr<std::atomic<bool>> a)
        : copying(std::move(c)), forked(std::move(f)), armed(std::move(a)) {}
    // Moving never stalls, so installing the source into the std::function does not trip the trap.
    Stalling(Stalling&&) = default;
    Stalling(const Stalling& other)
        : copying(other.copying), forked(other.forked), armed(other.armed) {
      // exchange(false) lets only the first copy after arming stall; any later copy passes
      // straight through.
      if (armed->exchange(false)) {
        copying->set();
        // Bounded: where the fork waits for the replacement, nobody sets it.
        static_cast<void>(forked->wait_for(std::chrono::seconds(2)));
      }
    }
    // Every name reads as "stalled"; the child's check only needs the call to return, not a
    // particular value.
    std::optional<std::string> operator()(const std::string&) const { return "stalled"; }
  };
  auto copying = std::make_shared<test::Event>();
  auto forked = std::make_shared<test::Event>();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  // Installed while unarmed; `before` holds the source it replaced, so the test can put that
  // source back.
  const EnvironmentSource before = replace_environment(Stalling(copying, forked, armed));
  // Armed only after installation, so the stall falls inside the replacer's call and not in the
  // setup.
  armed->store(true);
  // Putting `before` back returns a copy of Stalling, which triggers the stall in this thread.
  std::thread replacer([&] { replace_environment(before); });
  // Wait until the replacer is inside the copy before forking, so the fork happens in the middle
  // of a replacement.
  ASSERT_TRUE(copying->wait_for(std::chrono::seconds(10)));
  // The child must read a variable within 5 seconds; any value other than "x" passes, so only a
  // blocked read fails it.
  const int code = test::run_in_child(
      [] {
        CHILD_CHECK(raw_variable("VELQUORIN_NOT_SET_ANYWHERE") != std::optional<std::string>("x"));
        return 0;
      },
      std::chrono::seconds(5));
  // Releases the stalled copy so the replacer can return and be joined.
  forked->set();
  replacer.join();
  EXPECT_EQ(code, 0) << "the child found the environment locked";
}

// HOME must be set, not blank and begin with '/'; a leading space refuses it. A slash is added
// only when it is missing, so "/" stays "/", and a trailing space is kept, giving "/Users/a /".
// The XDG variables are set to show that they never take part.
TEST(ConfigEnvironment, PathsJoinHome) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> prefix;  // what the relative paths are joined to
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"relative/dir", std::nullopt},
      {" /Users/a", std::nullopt},
      {"/Users/a", "/Users/a/"},
      {"/Users/a/", "/Users/a/"},
      {"/", "/"},
      {"/Users/a ", "/Users/a /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    std::map<std::string, std::string> values = {{"XDG_CONFIG_HOME", "/elsewhere"},
                                                 {"XDG_CACHE_HOME", "/elsewhere"}};
    if (c.home) values["HOME"] = *c.home;
    test::FakeEnvironment environment(values);
    if (!c.prefix) {
      EXPECT_EQ(path(), std::nullopt);
      EXPECT_EQ(cache_path(), std::nullopt);
      EXPECT_EQ(usage_path(), std::nullopt);
      continue;
    }
    EXPECT_EQ(path(), fs::path(*c.prefix + "Library/Application Support/velquorin/config.json"));
    EXPECT_EQ(cache_path(), fs::path(*c.prefix + "Library/Caches/velquorin"));
    EXPECT_EQ(usage_path(), fs::path(*c.prefix + "Library/Application Support/velquorin/usage"));
  }
}

// A null path, a missing folder and a dangling symbolic link all give the default record; the link
// is followed, and a target that is not there counts as no file.
TEST_F(ConfigFile, NoFileGivesTheDefaults) {
  const Config defaults{};
  auto check = [&](const std::expected<Config, ConfigError>& r) {
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(r->schema, "");
    EXPECT_FALSE(r->url || r->model || r->cache || r->cache_bytes || r->usd_per_million_input ||
                 r->usd_per_million_output || r->prices || r->backend);
    EXPECT_TRUE(r->backends.empty());
    EXPECT_FALSE(r->writable_by_others);
  };
  check(Config::read(std::nullopt));
  check(Config::read(path()));  // the folder does not even exist
  fs::create_directories(file().parent_path());
  fs::create_symlink(home_ / "nowhere.json", file());
  check(Config::read(path()));  // a dangling link names no file
}

// A folder at the path, and a file where a folder of the path should be, both give CouldNotRead
// rather than the defaults.
TEST_F(ConfigFile, UnreadableFilesAreLocalFaults) {
  fs::create_directories(file());
  auto r = Config::read(path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kCouldNotRead);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::CouldNotRead);

  // A file where a folder of the path should be.
  std::ofstream(home_ / "file") << "x";
  EXPECT_EQ(outcome(Config::read(home_ / "file" / "config.json")), kCouldNotRead);

  // Skipped as root, since root reads a file whatever its permission bits.
  if (::geteuid() != 0) {
    fs::remove(file());
    write(doc(""), 0000);
    EXPECT_EQ(read_outcome(), kCouldNotRead);
  }
}

// Devices and FIFOs are refused without reading them: /dev/null would read
// as an empty file, /dev/zero would never end, and a FIFO with no writer
// would block the open. Each read runs in a child with an alarm, so a reader
// that blocks fails the test instead of hanging it.
TEST_F(ConfigFile, OnlyRegularFilesAreRead) {
  // Each read runs in a death-test child: alarm(10) kills a child whose read blocks, and _Exit
  // reports the result without running exit handlers.
  fs::create_directories(file().parent_path());
  const fs::path fifo = home_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& target : {fs::path("/dev/null"), fs::path("/dev/zero"), fifo}) {
    SCOPED_TRACE(target.string());
    fs::remove(file());
    fs::create_symlink(target, file());
    // The path is taken once here, so the child's statement reads this one fixed path.
    const fs::path config_file = file();
    EXPECT_EXIT(
        {
          ::alarm(10);
          auto r = Config::read(config_file);
          std::_Exit(!r && r.error().kind() == ConfigError::Kind::CouldNotRead ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// diagnose reports refusals in a fixed order: no object means not closed JSON, then a missing
// schema, then the first faulty member in byte order of names, and "not closed" when every member
// passes.
TEST_F(ConfigFile, DiagnosesRefusedDocuments) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"empty file", "", kNotClosed},
      {"white space", " \n", kNotClosed},
      {"list", "[]", kNotClosed},
      {"null", "null", kNotClosed},
      {"string", R"("velquorin.config/1")", kNotClosed},
      {"cut short", R"({"schema":"velquorin.config/1",)", kNotClosed},
      {"not UTF-8", doc("\"model\":\"\xFF\""), kNotClosed},
      {"too large a number", doc(R"("cache_bytes":1e400)"), kNotClosed},
      {"too deep", doc(R"("backends":{"a":)" + std::string(130, '[') + std::string(130, ']') + "}"),
       kNotClosed},
      {"empty object", "{}", kSchemaMessage},
      {"no schema", R"({"url":5})", kSchemaMessage},
      {"no schema, repeated name", R"({"a":1,"a":2})", kSchemaMessage},
      {"schema null", R"({"schema":null})", kSchemaMessage},
      {"schema number", R"({"schema":2})", kSchemaMessage},
      {"url after an unknown name that sorts after it", doc(R"("zeta":1,"url":5)"), kUrlType},
      {"unknown name before url", doc(R"("extra":1,"url":5)"), kUnknown},
      {"unknown name in capitals sorts first", doc(R"("backend":5,"Schema":1)"), kUnknown},
      {"backend before url", R"({"url":5,"backend":5,"schema":"x"})", kBackendType},
      {"backends", doc(R"("backends":[],"backend":null)"), kBackendsType},
      {"cache before model", doc(R"("model":5,"cache":"yes")"), kCacheType},
      {"cache_bytes before model", doc(R"("model":3,"cache_bytes":-1,"cache":null)"),
       kCacheBytes},
      {"cache_bytes fraction", doc(R"("cache_bytes":1.5)"), kCacheBytes},
      {"cache_bytes 1.0", doc(R"("cache_bytes":1.0)"), kCacheBytes},
      {"cache_bytes too large", doc(R"("cache_bytes":18446744073709551616)"), kCacheBytes},
      {"cache_bytes text", doc(R"("cache_bytes":"5")"), kCacheBytes},
      {"model", doc(R"("model":["m"])"), kModelType},
      {"schema before url", R"({"url":5,"schema":1})", kSchemaMessage},
      {"schema before usd", R"({"usd_per_million_input":1,"schema":false})", kSchemaMessage},
      {"url object", doc(R"("url":{})"), kUrlType},
      {"price number", doc(R"("usd_per_million_output":2)"), kPrices},
      {"null price before an unknown name", doc(R"("usd_per_million_input":null,"zz":1)"),
       kPrices},
      {"last of a repeated name counts", doc(R"("url":"https://x","url":5)"), kUrlType},
      {"repeated name", doc(R"("model":"a","model":"b")"), kNotClosed},
      {"repeated name, last value fine", doc(R"("url":5,"url":"https://x")"), kNotClosed},
      {"repeated schema", R"({"schema":"velquorin.config/1","schema":"velquorin.config/1"})",
       kNotClosed},
      {"text after the object", doc("") + " x", kNotClosed},
      {"second object", doc("") + "{}", kNotClosed},
      {"faulty member, then text", doc(R"("url":5)") + " x", kUrlType},
  };
  // Each case rewrites the same file; write() truncates it, so no earlier text is left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto r = Config::read(path());
    EXPECT_EQ(outcome(r), c.message);
  }
}

// After the strict reading the checks run in order: schema value, blank model, zero cache_bytes,
// url, prices, then backends, as the "first" cases trace. Http to a private address and a blank
// url are refused, loopback http is accepted, and an unknown default backend is refused by the
// backends reading.
TEST_F(ConfigFile, ChecksMemberValues) {
  struct Case {
    std::string name;
    std::string members;
    std::string_view message;
  };
  const Case cases[] = {
      {"all null", R"("url":null,"model":null,"cache":null,"cache_bytes":null,"backend":null,"backends":null)",
       "ok"},
      {"model blank", R"("model":"   ")", kModelBlank},
      {"model empty", R"("model":"")", kModelBlank},
      {"model of no-break spaces", R"("model":"\u00a0\u3000")", kModelBlank},
      {"cache_bytes zero", R"("cache_bytes":0)", kCacheBytes},
      {"cache_bytes largest", R"("cache_bytes":18446744073709551615)", "ok"},
      {"clear text url", R"("url":"http://10.0.0.5/v1")", kUrlUnsafe},
      {"blank url", R"("url":"  ")", kUrlUnsafe},
      {"loopback url", R"("url":"http://localhost:8080/v1")", "ok"},
      // Order of checks: model before cache_bytes before url before prices.
      {"model first", R"("url":"ftp://x","cache_bytes":0,"model":" ")", kModelBlank},
      {"cache_bytes second", R"("url":"ftp://x","cache_bytes":0)", kCacheBytes},
      {"url before prices", R"("url":"ftp://x","usd_per_million_input":"1")", kUrlUnsafe},
      {"prices before backends",
       R"("usd_per_million_input":"1","backends":{"x":1},"backend":"nope")", kPricesPair},
      {"backend unknown", R"("backend":"nope")", kBackendName},
      {"backend built in", R"("backend":"brisel")", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(doc(c.members));
    EXPECT_EQ(read_outcome(), c.message);
  }
  // The schema is compared exactly, with no trimming, so a leading space fails as a wrong version
  // does.
  write(R"({"schema":"velquorin.config/2"})");
  EXPECT_EQ(read_outcome(), kSchemaMessage);
  write(R"({"schema":" velquorin.config/1"})");
  EXPECT_EQ(read_outcome(), kSchemaMessage);
}

// Prices are read as micro-dollars: "2.5" gives 2500000, "0.000001" gives 1, "1000000.000000"
// gives 1000000000000, and leading zeros are allowed. Exponents, signs, a point without digits on
// both sides, seven fractional digits, a leading space and values above 1000000 are refused. A
// null counts as given, so one null is a missing pair and two nulls are bad prices.
TEST_F(ConfigFile, Prices) {
  struct Case {
    std::string members;
    std::string_view message;
    std::optional<Prices> prices;
  };
  const auto both = [](std::string_view in, std::string_view out) {
    return std::string(R"("usd_per_million_input":)") + std::string(in) +
           R"(,"usd_per_million_output":)" + std::string(out);
  };
  const Case cases[] = {
      {"", "ok", std::nullopt},
      {both(R"("2.5")", R"("0.000001")"), "ok", Prices{2500000, 1}},
      {both(R"("0")", R"("1000000.000000")"), "ok", Prices{0, 1000000000000}},
      {both(R"("007.10")", R"("1000000")"), "ok", Prices{7100000, 1000000000000}},
      {R"("usd_per_million_input":"1")", kPricesPair, std::nullopt},
      {R"("usd_per_million_input":null)", kPricesPair, std::nullopt},
      {R"("usd_per_million_output":"1")", kPricesPair, std::nullopt},
      {both("null", "null"), kPrices, std::nullopt},
      {both(R"("1")", "null"), kPrices, std::nullopt},
      {both(R"("1")", "2"), kPrices, std::nullopt},
      {both(R"("1e3")", R"("1")"), kPrices, std::nullopt},
      {both(R"("1")", R"("-1")"), kPrices, std::nullopt},
      {both(R"(".5")", R"("1")"), kPrices, std::nullopt},
      {both(R"("5.")", R"("1")"), kPrices, std::nullopt},
      {both(R"("1.1234567")", R"("1")"), kPrices, std::nullopt},
      {both(R"(" 1")", R"("1")"), kPrices, std::nullopt},
      {both(R"("1")", R"("1000000.5")"), kPrices, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    write(doc(c.members));
    auto r = Config::read(path());
    EXPECT_EQ(outcome(r), c.message);
    if (r) {
      EXPECT_EQ(r->prices, c.prices);
    }
  }
}

// Texts come back untrimmed, and entries are sorted by name, so "dolvenra" precedes "mine". A
// repeated entry name inside `backends` is accepted and keeps its last value, unlike a repeated
// top-level name.
TEST_F(ConfigFile, ReadsEveryMember) {
  write(R"({
    "schema": "velquorin.config/1",
    "url": " https://Example.org/v1/ ",
    "model": " my model ",
    "cache": false,
    "cache_bytes": 1048576,
    "usd_per_million_input": "0.25",
    "usd_per_million_output": "1.5",
    "backend": "mine",
    "backends": {
      "mine": {"url": "https://mine.example/v1", "key_env": "MINE_KEY", "model": "m1"},
      "dolvenra": {"requests_per_minute": 120},
      "mine": {"url": "https://mine.example/v2", "key_env": "MINE_KEY", "model": "m2"}
    }
  })");
  auto r = Config::read(path());
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(r->schema, "velquorin.config/1");
  EXPECT_EQ(r->url, " https://Example.org/v1/ ");
  EXPECT_EQ(r->model, " my model ");
  EXPECT_EQ(r->cache, false);
  EXPECT_EQ(r->cache_bytes, 1048576u);
  EXPECT_EQ(r->usd_per_million_input, "0.25");
  EXPECT_EQ(r->usd_per_million_output, "1.5");
  EXPECT_EQ(r->prices, (Prices{250000, 1500000}));
  EXPECT_EQ(r->backend, "mine");
  // A built-in entry starts from the built-in's settings; the file here changes only its request
  // rate.
  core::backend::named::Named dolvenra = *core::backend::named::Named::built_in("dolvenra");
  dolvenra.requests_per_minute = 120;
  // A repeated entry name inside `backends` keeps its last value.
  const std::vector<core::backend::named::Named> entries = {
      dolvenra, {"mine", "https://mine.example/v2", {"MINE_KEY"}, "m2", 0, false}};
  EXPECT_EQ(r->backends, entries);
  EXPECT_FALSE(r->writable_by_others);
}

// An entry's own fault comes through with the entries' message, not a top-level one.
TEST_F(ConfigFile, EntryFaultsComeThrough) {
  write(doc(R"("backends":{"mine":{"url":"http://10.0.0.5","key_env":"K","model":"m"}})"));
  EXPECT_EQ(read_outcome(), "configuration backend field `url` must be a safe backend base");
}

// Who may write the file decides where keys go: entries, the default address
// and the default backend name are taken only from a file that no other user
// can change. A file that sets only other members is read, and says it is
// writable by others.
TEST_F(ConfigFile, FilesOthersCanWrite) {
  const std::string entries = R"("backends":{"mine":{"url":"https://m.example","key_env":"K","model":"m"}})";
  const std::string rate = R"("backends":{"dolvenra":{"requests_per_minute":5}})";
  // Giving the file away needs root: as root the file goes to uid 65534, otherwise the other-owner
  // cases are skipped.
  const uid_t other_user = ::geteuid() == 0 ? 65534 : ::geteuid();
  struct Case {
    std::string name;
    mode_t mode;
    bool other_owner;
    std::string members;
    std::string_view message;
    bool writable;
  };
  // Any non-empty `backends` is refused from a file others can write, even one that only changes a
  // rate, and its message wins over the address message. Empty backends and null url or backend
  // still read, and the flag is set.
  const Case cases[] = {
      {"private file with everything", 0600, false,
       entries + R"(,"url":"https://x.example","backend":"mine")", "ok", false},
      {"readable by all", 0644, false, entries, "ok", false},
      {"world writable with entries", 0666, false, entries, kWritableBackends, true},
      {"group writable with entries", 0664, false, entries, kWritableBackends, true},
      {"group writable only", 0620, false, rate, kWritableBackends, true},
      {"other writable only", 0602, false, entries, kWritableBackends, true},
      {"another owner with entries", 0600, true, entries, kWritableBackends, true},
      {"entries and url: the entries message", 0666, false, entries + R"(,"url":"https://x")",
       kWritableBackends, true},
      {"empty backends", 0666, false, R"("backends":{},"model":"m")", "ok", true},
      {"no backends", 0666, false, R"("model":"m","cache":true)", "ok", true},
      {"null url and backend", 0666, false, R"("url":null,"backend":null)", "ok", true},
      {"url", 0666, false, R"("url":"https://steal.example/v1")", kWritableAddress, true},
      {"backend", 0664, false, R"("backend":"brisel")", kWritableAddress, true},
      {"empty backends and url", 0666, false, R"("backends":{},"url":"https://x")",
       kWritableAddress, true},
      {"another owner with url", 0644, true, R"("url":"https://steal.example/v1")",
       kWritableAddress, true},
      {"another owner, nothing routed", 0644, true, R"("model":"m")", "ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && other_user == ::geteuid()) continue;  // needs root to give a file away
    write(doc(c.members), c.mode);
    if (c.other_owner) {
      // A group of -1 leaves the file's group unchanged; only the owner moves.
      ASSERT_EQ(::chown(file().c_str(), other_user, static_cast<gid_t>(-1)), 0);
    }
    auto r = Config::read(path());
    EXPECT_EQ(outcome(r), c.message);
    if (r) {
      EXPECT_EQ(r->writable_by_others, c.writable);
    }
    // Removed so the next case writes a new file with its own mode and owner.
    fs::remove(file());
  }
}

// The status that is checked is that of the file that was read, through
// any symbolic link.
TEST_F(ConfigFile, LinksAreFollowed) {
  // The link's own status never matters: only the target's mode changes the outcome, so the status
  // checked belongs to the bytes that were read.
  fs::create_directories(file().parent_path());
  const fs::path target = home_ / "real.json";
  std::ofstream(target) << doc(R"("url":"https://x.example")");
  fs::create_symlink(target, file());
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  auto r = Config::read(path());
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(r->url, "https://x.example");
  // The same link, now with a target others can write, so its url is refused.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  EXPECT_EQ(read_outcome(), kWritableAddress);
}

}  // namespace
}  // namespace velquorin::config
