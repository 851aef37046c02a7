/*
 * Checks Engine::ask_all end to end against the fake backend. Rows must come back in record order,
 * and a shared cache must answer a repeated run. A 413 reply splits a request into halves, and a
 * key with a control character fails rows before anything is sent.
 */
#include "engine/pipeline/ask_all.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/question.h"
#include "testing/ask_all.h"
#include "testing/temp_folder.h"

namespace velquorin::engine::facade {
namespace {

using core::json::Json;

using velquorin::test::decide;
using velquorin::test::RecordAsker;
using velquorin::test::records;
using Rows = velquorin::test::RecordRows;

class AskAll : public velquorin::test::AskAllFixture {
 protected:
  // Each call builds an engine whose key source returns the given key, so a test can pick a bad
  // key.
  static std::shared_ptr<const Engine> engine(std::string_view path, Storage storage = {},
                                              std::string key = "sk-test") {
    return AskAllFixture::engine(settings(
        path, std::move(storage),
        std::make_shared<const KeySource>(
            [key]() -> std::expected<std::string, error::Error> { return key; })));
  }
};

TEST_F(AskAll, AnswersEveryRecordInOrderAndACacheAnswersTheRepeat) {
  test::TempFolder home;
  // Reading and writing one folder lets the second run find what the first stored.
  Storage cache{.write = home.path() / "cache", .read = home.path() / "cache", .no_replay = false,
                .private_check = false};
  auto e = engine("/ask-all-cache", cache);
  RecordAsker asker{&e->settings().backend, {decide("Is it good?"), decide("Is it long?")}};
  Rows first = run(*e, asker, records(40));
  ASSERT_EQ(first.size(), 40u);
  for (const auto& r : first) {
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->receipt.cached);
    EXPECT_EQ(r->receipt.reply.model, "zil-1.13.0");
  }
  const std::size_t sent = requests().size();
  EXPECT_GE(sent, 1u);
  Rows second = run(*e, asker, records(40));
  ASSERT_EQ(second.size(), 40u);
  for (const auto& r : second) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->receipt.cached);
  }
  EXPECT_EQ(requests().size(), sent);
  // Only the second run is served from the cache: 40 records times 2 questions gives 80.
  EXPECT_EQ((*e->state(Cancel()))->counters->totals().cache_answers, 80u);
}

TEST_F(AskAll, ATooLargeRequestIsHalvedAndAFailedFirstHalfKeepsTheSecondUnsent) {
  auto e = engine("/ask-all-halves");
  std::vector<core::question::Question> five;
  for (int i = 0; i < 5; ++i) five.push_back(decide("Question " + std::to_string(i) + "?"));
  RecordAsker asker{&e->settings().backend, five};

  ASSERT_TRUE(fake_->script(R"([{"status":413}])").has_value());
  Rows halved = run(*e, asker, records(1));
  ASSERT_EQ(halved.size(), 1u);
  EXPECT_TRUE(halved[0].has_value());
  auto log = fake_->log().value();
  const auto& reqs = log.member("requests")->as_array();
  // The first request gets a 413, so five questions go out whole once, then as halves of 3 and 2.
  ASSERT_EQ(reqs.size(), 3u);
  auto questions_in = [&](std::size_t i) {
    auto body = Json::parse(reqs[i].member("body")->as_string()).value();
    return body.member("questions")->as_object().size();
  };
  EXPECT_EQ(questions_in(0), 5u);
  EXPECT_EQ(questions_in(1), 3u);
  EXPECT_EQ(questions_in(2), 2u);

  ASSERT_TRUE(fake_->reset().has_value());
  // The fake closes the first half's connection; that failure keeps the second half unsent, so 2
  // requests are logged and the only row fails.
  ASSERT_TRUE(fake_->script(R"([{"status":413},{"close":true}])").has_value());
  std::vector<core::question::Question> other;
  for (int i = 0; i < 5; ++i) other.push_back(decide("Other " + std::to_string(i) + "?"));
  RecordAsker second{&e->settings().backend, other};
  Rows failed = run(*e, second, records(1));
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_FALSE(failed[0].has_value());
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(AskAll, AKeyWithAControlCharacterSendsNothing) {
  auto e = engine("/ask-all-key", {}, "sk-\tbad");
  RecordAsker asker{&e->settings().backend, {decide("Is it good?")}};
  Rows rows = run(*e, asker, records(3));
  ASSERT_FALSE(rows.empty());
  ASSERT_FALSE(rows[0].has_value());
  // failed_error flattens whichever failure kind the row carries.
  EXPECT_EQ(pipeline::failed_error(rows[0].error()),
            error::Error(error::Usage{"the API key contains a control character"}));
  EXPECT_EQ(requests().size(), 0u);
}

}  // namespace
}  // namespace velquorin::engine::facade
