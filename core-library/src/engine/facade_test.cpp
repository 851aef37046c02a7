/*
 * Tests the engine facade's static helpers and its construction. pace_of turns a per-minute rate
 * into an interval, mode_of chooses a store mode from the storage folders and the model, and
 * built_with_roots checks the record and replay folders before pack_limits is read. The last test
 * forks children to show that the throttle state is fixed once per process and rebuilt fresh in a
 * forked child.
 */
#include "engine/facade.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "testing/child.h"
#include "testing/temp_folder.h"

namespace velquorin::engine::facade {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Resolves a backend with no key option; the default model name is one the store-mode table treats
// as fixed.
core::backend::Backend backend(std::string_view model = "zil-1.13.0") {
  return core::backend::Backend::resolve("http://127.0.0.1:9/v1", std::nullopt, model).value();
}

// Settings that differ only in their throttle; rate 0 means no pacing.
Settings settings_with(std::optional<std::uint8_t> throttle = std::nullopt) {
  return Settings{.profile = {},
                  .send_budget = {},
                  .backend = backend(),
                  .storage = {},
                  .count_cache_answers = true,
                  .usage_folder = {},
                  .timeout = std::chrono::seconds(30),
                  .backoff_base = std::chrono::seconds(1),
                  .key_source = {},
                  .max_retries = 3,
                  .rate = 0,
                  .throttle = throttle};
}

TEST(Facade, PacingIntervalIsSixtySecondsOverTheRate) {
  // Sixty seconds over the rate, truncated to nanoseconds. For 7 that is 8.571428571 s, for 60 it
  // is exactly 1 s, and a rate of 0 gives no interval at all.
  EXPECT_EQ(Engine::pace_of(7), seconds(8) + nanoseconds(571'428'571));
  EXPECT_EQ(Engine::pace_of(60), seconds(1));
  EXPECT_EQ(Engine::pace_of(0), std::nullopt);
}

TEST(Facade, StoreModeTable) {
  struct Case {
    const char* name;
    bool write, read, no_replay;
    std::string_view model;
    std::optional<store::Mode> mode;
  };
  // No folder gives no mode, and one folder alone gives replay only or record only. With both, a
  // pinned model replays, and no_replay or the "zil-latest" model turns replay off. Changing only
  // the first letter's case to "Zil-latest" restores replay, so the check depends on the name's
  // case.
  const Case cases[] = {
      {"no folder", false, false, false, "m", std::nullopt},
      {"replay only", false, true, false, "m", store::Mode::ReplayOnly},
      {"record only", true, false, false, "m", store::Mode::RecordOnly},
      {"cache", true, true, false, "zil-1.13.0", store::Mode::RecordAndReplay},
      {"no replay", true, true, true, "zil-1.13.0", store::Mode::RecordWithoutReplay},
      {"moving model", true, true, false, "zil-latest", store::Mode::RecordWithoutReplay},
      {"case counts", true, true, false, "Zil-latest", store::Mode::RecordAndReplay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage s;
    if (c.write) s.write = "/x";
    if (c.read) s.read = "/x";
    s.no_replay = c.no_replay;
    EXPECT_EQ(Engine::mode_of(s, c.model), c.mode);
  }
}

TEST(Facade, FoldersAndLimits) {
  test::TempFolder home;
  std::ofstream(home.path() / "file") << "x";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> write, read;
    std::optional<error::Error> error;
  };
  // A trailing slash still names the same folder. Different record and replay folders are a
  // defect, and a path that names a file is refused whichever side it is on.
  const Case cases[] = {
      {"same folder with a trailing slash", home.path() / "x", home.path() / "x/", std::nullopt},
      {"different folders", home.path() / "x", home.path() / "y",
       error::Defect{"record and replay folders differ below the command edge"}},
      {"a file as the record folder", home.path() / "file", std::nullopt,
       error::RecordingNamesFile{}},
      {"a file as the replay folder", std::nullopt, home.path() / "file",
       error::RecordingNamesFile{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = settings_with();
    settings.storage.write = c.write;
    settings.storage.read = c.read;
    auto built = Engine::built_with_roots(settings, process::current(), std::nullopt);
    ASSERT_EQ(built.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(built.error(), *c.error);
      continue;
    }
    const Engine& e = **built;
    // Default call settings give the default batch and the backend's request byte limit.
    const auto limits = e.pack_limits(CallSettings{});
    EXPECT_EQ(limits.batch, kDefaultBatch);
    EXPECT_EQ(limits.request_bytes, e.settings().backend.max_request_bytes);
    CallSettings call;
    call.batch = 0;
    call.apply_request_bytes = false;
    call.shared_context = true;
    const auto zero = e.pack_limits(call);
    // A batch of 0 is raised to 1, switching off the byte limit leaves the uint64 maximum, and
    // with shared_context set the limits are expected to be strict.
    EXPECT_EQ(zero.batch, 1u);
    EXPECT_EQ(zero.request_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(zero.strict);
  }
}

TEST(Facade, ASecondThrottleClashesAndAForkedChildBuildsItsOwnState) {
  // Runs in a child process, so the throttle fixed here does not reach this test process or other
  // tests.
  const int code = test::run_in_child([] {
    Settings four = settings_with(4);
    auto first = Engine::built_with_roots(four, process::current(), std::nullopt);
    CHILD_CHECK(first.has_value());
    auto parent_state = (*first)->state(Cancel());
    CHILD_CHECK(parent_state.has_value() && (*parent_state)->width == 4);
    Settings eight = settings_with(8);
    auto second = Engine::built_with_roots(eight, process::current(), std::nullopt);
    // Within one process a second engine with another width is refused, and the error names the
    // width already fixed, 4.
    CHILD_CHECK(!second.has_value());
    CHILD_CHECK(second.error() == error::Error(error::ThrottleActive{4}));
    // A grandchild gets a state of its own, and may fix another width.
    const int inner = test::run_in_child([&] {
      auto state = (*first)->state(Cancel());
      CHILD_CHECK(state.has_value());
      CHILD_CHECK(state->get() != parent_state->get());
      return 0;
    });
    CHILD_CHECK(inner == 0);
    auto again = (*first)->state(Cancel());
    // Back in the child, after the grandchild, the same state object is returned as before.
    CHILD_CHECK(again.has_value() && again->get() == parent_state->get());
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velquorin::engine::facade
