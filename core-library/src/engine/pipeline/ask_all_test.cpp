#include "engine/pipeline/ask_all.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/plan.h"
#include "core/question.h"
#include "core/text.h"
#include "engine/pipeline/receipt.h"
#include "testing/child.h"
#include "testing/fake_backend.h"
#include "testing/planned_backend.h"
#include "testing/temp_folder.h"

namespace velquorin::engine::facade {
namespace {

using core::json::Json;
using velquorin::test::FakeBackend;

// Asks each record the same decide questions; a row is the receipt.
struct RecordAsker {
  using Input = std::pair<std::size_t, std::string>;
  using Row = pipeline::receipt::Receipt;
  using Miss = error::Error;

  const core::backend::Backend* backend;
  std::vector<core::question::Question> questions;

  std::expected<std::vector<core::pack::Ask>, Miss> asks(const Input& in) {
    auto plan = core::plan::Plan::make(core::text::Evidence::make(in.second).value(),
                                       backend->model, false, questions);
    auto asks = core::pack::asks(backend->url.text(), *plan);
    if (!asks) return std::unexpected(error::Defect{"a request could not be written as JSON"});
    return std::move(*asks);
  }
  std::expected<Row, Miss> row(const Input&, std::vector<pipeline::Answered> answers) {
    return pipeline::receipt::receipt(answers, {});
  }
  std::size_t record(const Input& in) const { return in.first; }
};

core::question::Question decide(std::string_view text) {
  return core::question::Question(
      core::question::Decide{core::text::QuestionText::make(text).value(), {}, {}});
}

using Rows = std::vector<std::expected<RecordAsker::Row, pipeline::Failed<error::Error>>>;

// One fake backend for the suite; every test uses an address path of its
// own (gates are keyed by address and never removed).
class AskAll : public velquorin::test::PlannedBackend {
 protected:

  std::shared_ptr<const Engine> engine(std::string_view path, Storage storage = {},
                                       std::string key = "sk-test") {
    Settings s{.profile = {},
               .send_budget = {},
               .backend = core::backend::Backend::resolve(fake_->origin() + std::string(path),
                                                          std::nullopt, "zil-1.13.0")
                              .value(),
               .storage = std::move(storage),
               .count_cache_answers = true,
               .usage_folder = {},
               .timeout = std::chrono::seconds(10),
               .backoff_base = std::chrono::milliseconds(1),
               .key_source = std::make_shared<const KeySource>(
                   [key]() -> std::expected<std::string, error::Error> { return key; }),
               .max_retries = 0,
               .rate = 0,
               .throttle = std::nullopt};
    return Engine::built_with_roots(std::move(s), process::current_pid(), std::nullopt).value();
  }

  Rows run(const Engine& e, RecordAsker& asker, std::vector<RecordAsker::Input> inputs,
           CallSettings call = {}, const Cancel& stop = Cancel()) {
    Rows rows;
    using Host = pipeline::Eager<RecordAsker::Input, RecordAsker::Row, error::Error>;
    auto ran = e.ask_all(
        asker, call,
        [&](pipeline::Port<RecordAsker::Input, error::Error> port) {
          return Host(std::move(port), std::move(inputs), [&](std::size_t n, auto r) {
            EXPECT_EQ(n, rows.size());
            rows.push_back(std::move(r));
            return false;
          });
        },
        stop);
    EXPECT_TRUE(ran.has_value());
    return rows;
  }

  std::size_t requests() {
    auto log = fake_->log();
    return log ? log->member("requests")->as_array().size() : 0;
  }

  static std::vector<RecordAsker::Input> records(std::size_t n) {
    std::vector<RecordAsker::Input> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(i, "record " + std::to_string(i));
    return out;
  }

};

TEST_F(AskAll, AnswersEveryRecordInOrderAndACacheAnswersTheRepeat) {
  test::TempFolder home;
  Storage cache{.write = home.path() / "cache", .read = home.path() / "cache", .no_replay = false,
                .private_check = false};
  auto e = engine("/ask-all-cache", cache);
  RecordAsker asker{&e->settings().backend, {decide("Is it good?"), decide("Is it long?")}};
  Rows first = run(*e, asker, records(40));
  ASSERT_EQ(first.size(), 40u);
  for (const auto& r : first) {
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->cached);
    EXPECT_EQ(r->reply.model, "zil-1.13.0");
  }
  const std::size_t sent = requests();
  EXPECT_GE(sent, 1u);
  Rows second = run(*e, asker, records(40));
  ASSERT_EQ(second.size(), 40u);
  for (const auto& r : second) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cached);
  }
  EXPECT_EQ(requests(), sent);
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
  ASSERT_EQ(reqs.size(), 3u);
  auto questions_in = [&](std::size_t i) {
    auto body = Json::parse(reqs[i].member("body")->as_string()).value();
    return body.member("questions")->as_object().size();
  };
  EXPECT_EQ(questions_in(0), 5u);
  EXPECT_EQ(questions_in(1), 3u);
  EXPECT_EQ(questions_in(2), 2u);

  ASSERT_TRUE(fake_->reset().has_value());
  ASSERT_TRUE(fake_->script(R"([{"status":413},{"close":true}])").has_value());
  std::vector<core::question::Question> other;
  for (int i = 0; i < 5; ++i) other.push_back(decide("Other " + std::to_string(i) + "?"));
  RecordAsker second{&e->settings().backend, other};
  Rows failed = run(*e, second, records(1));
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_FALSE(failed[0].has_value());
  EXPECT_EQ(requests(), 2u);
}

TEST_F(AskAll, AKeyWithAControlCharacterSendsNothing) {
  auto e = engine("/ask-all-key", {}, "sk-\tbad");
  RecordAsker asker{&e->settings().backend, {decide("Is it good?")}};
  Rows rows = run(*e, asker, records(3));
  ASSERT_FALSE(rows.empty());
  ASSERT_FALSE(rows[0].has_value());
  EXPECT_EQ(pipeline::failed_error(rows[0].error()),
            error::Error(error::Usage{"the API key contains a control character"}));
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace velquorin::engine::facade
