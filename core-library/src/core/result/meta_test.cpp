/*
 * Tests Meta's JSON line in its sparsest and fullest forms. The full expected strings pin down
 * member order and which members are omitted. Further tests check the replace-or-keep rule of
 * with_attempts, when ProfileWarning::between gives a warning, and how attempt wall times are
 * rounded.
 */
#include "core/result/meta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/render.h"

namespace velquorin::core::result::meta {
namespace {

using attempt::AttemptObservation;
using attempt::AttemptOutcome;
using backend_profile::ProfileName;
using profile_warning::ProfileWarning;

// The result of ProfileName::make is dereferenced without a check, so every name used in these
// tests must be one that make accepts.
ProfileName profile(std::string_view name) { return *ProfileName::make(name); }

// A Meta with no usage, no optional fields and no attempts; cached keeps its default of false.
Meta bare() {
  return Meta::make("0.1.2", "abc", "https://h.example/vantoline", "zil-1.13.0", std::nullopt,
                    Fields{.requests_sent = 2, .requests = {"r1"}, .failed_questions = 1});
}

TEST(ResultMeta, WritesOnlyTheAlwaysPresentMembersWhenNothingElseIsKnown) {
  // The expected line has no usage, profile_warning, batch_setting, batch_warning, context_sha256
  // or attempts member. The always-present members keep their order: tool, question_sha256, url,
  // model, requests_sent, cached, requests, failed_questions.
  EXPECT_EQ(*render::json_line(bare()),
            R"({"tool":"velquorin 0.1.2","question_sha256":"abc",)"
            R"("url":"https://h.example/vantoline","model":"zil-1.13.0",)"
            R"("requests_sent":2,"cached":false,"requests":["r1"],"failed_questions":1})");
}

TEST(ResultMeta, WritesEveryOptionalMemberInItsPlace) {
  Fields f;
  f.requests_sent = 0;
  f.cached = true;
  f.profile_warning = ProfileWarning::between(profile("small"), profile("large"));
  // Setting::of_count(8) appears as the bare number 8 under batch_setting.
  f.batch_setting = batch::Setting::of_count(8);
  // Setting::max() is written as "max" and of_count(4) as 4, as the expected batch_warning shows.
  f.batch_warning = BatchWarning{batch::Setting::max(), *batch::Setting::of_count(4)};
  f.context_sha256 = "ctx";
  // A 429 attempt with no server time or request id adds only the status member.
  AttemptObservation first{.ordinal = 1,
                           .request_sha256 = "d1",
                           .wall_ms = 3,
                           .outcome = AttemptOutcome::Status,
                           .status = 429};
  AttemptObservation second{.ordinal = 2,
                            .request_sha256 = "d1",
                            .wall_ms = 1,
                            .outcome = AttemptOutcome::Ok,
                            .status = 200,
                            .server_ms = 40,
                            .request_id = "req-9"};
  // A transport failure keeps status at 0, so its object ends at outcome.
  AttemptObservation lost{.ordinal = 3, .request_sha256 = "d2", .wall_ms = 7,
                          .outcome = AttemptOutcome::Transport};
  // with_attempts takes an rvalue, so it is called directly on the temporary that make returns.
  Meta m = Meta::make("0.1.2", "q", "u", "m", Usage{10, 3}, f)
               .with_attempts({first, second, lost});
  EXPECT_EQ(*render::json_line(m),
            R"({"tool":"velquorin 0.1.2","question_sha256":"q","url":"u","model":"m",)"
            R"("usage":{"input_tokens":10,"output_tokens":3},"requests_sent":0,"cached":true,)"
            R"("requests":[],"failed_questions":0,)"
            R"("profile_warning":{"tuned_for":"small","running":"large"},"batch_setting":8,)"
            R"("batch_warning":{"tuned_for":"max","running":4},"context_sha256":"ctx",)"
            R"("attempts":[{"ordinal":1,"request_sha256":"d1","wall_ms":3,"outcome":"status",)"
            R"("status":429},{"ordinal":2,"request_sha256":"d1","wall_ms":1,"outcome":"ok",)"
            R"("status":200,"server_ms":40,"request_id":"req-9"},)"
            R"({"ordinal":3,"request_sha256":"d2","wall_ms":7,"outcome":"transport"}]})");
}

TEST(ResultMeta, EmptyAttemptListKeepsEarlierAttempts) {
  AttemptObservation a{.ordinal = 1, .request_sha256 = "d", .wall_ms = 1};
  // An empty list on a Meta without attempts leaves it equal to a fresh one.
  EXPECT_EQ(bare().with_attempts({}), bare());
  Meta once = bare().with_attempts({a});
  // Meta(once) makes a copy, so the rvalue call does not move from `once`, which is used again
  // below.
  EXPECT_EQ(Meta(once).with_attempts({}).attempts().size(), 1u);
  AttemptObservation b{.ordinal = 2, .request_sha256 = "e", .wall_ms = 1};
  // A non-empty list replaces the earlier attempt, so only b remains.
  EXPECT_EQ(Meta(once).with_attempts({b}).attempts(), std::vector<AttemptObservation>{b});
}

TEST(ResultMeta, ProfileWarningOnlyForTwoDifferentNames) {
  // Equal names give no warning, and neither does a missing name on either side.
  EXPECT_EQ(ProfileWarning::between(profile("a"), profile("a")), std::nullopt);
  EXPECT_EQ(ProfileWarning::between(profile("a"), std::nullopt), std::nullopt);
  EXPECT_EQ(ProfileWarning::between(std::nullopt, profile("a")), std::nullopt);
  // "a" and "a-2" differ, so a warning is made that keeps both names in their roles.
  auto w = ProfileWarning::between(profile("a"), profile("a-2"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->tuned_for.text(), "a");
  EXPECT_EQ(w->running.text(), "a-2");
}

TEST(ResultMeta, WallTimeIsRoundedUpToWholeMillisecondsAndAtLeastOne) {
  using std::chrono::nanoseconds;
  // Zero nanoseconds still gives 1 ms.
  EXPECT_EQ(attempt::wall_ms_of(nanoseconds(0)), 1u);
  EXPECT_EQ(attempt::wall_ms_of(nanoseconds(1)), 1u);
  EXPECT_EQ(attempt::wall_ms_of(nanoseconds(2'000'000)), 2u);
  // One nanosecond over 2 ms rounds up to 3.
  EXPECT_EQ(attempt::wall_ms_of(nanoseconds(2'000'001)), 3u);
}

}  // namespace
}  // namespace velquorin::core::result::meta
