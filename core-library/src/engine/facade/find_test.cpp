// Find runs through Engine::find against the fake backend.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/find.h"
#include "core/json.h"
#include "core/records.h"
#include "core/text.h"
#include "engine/facade.h"
#include "testing/ask_all.h"

namespace velquorin::engine::facade {
namespace {

using core::json::Json;

class Find : public velquorin::test::AskAllFixture {};

// Builds a find over `units` records with texts "unit text 0" onward; with offer_none the
// probabilities gain one more entry, so five units give six.
core::find::Find find_over(std::size_t units, bool offer_none) {
  std::vector<core::records::Record> items;
  for (std::size_t i = 0; i < units; ++i) items.emplace_back("unit text " + std::to_string(i));
  return core::find::Find::make(core::text::QuestionText::make("Which one is red?").value(), items,
                                core::text::ModelName::make("zil-1.13.0").value(), offer_none)
      .value();
}

TEST_F(Find, PicksOneUnitOfFiveInOneRequest) {
  struct Case {
    std::string_view name;
    bool offer_none;
    // The fake's script; empty: its default even distribution.
    std::string_view script;
    std::optional<std::size_t> unit;
  };
  // The scripted case puts 0.7 on u004, so unit 3 is picked, since units count from 0. Under the
  // fake's even split the first unit wins the tie, and with offer_none the none option ties them
  // and no unit is picked.
  const Case cases[] = {
      {"the highest", false,
       R"([{"answers":{"q1":{"type":"choice","probabilities":)"
       R"({"u001":0.1,"u002":0.05,"u003":0.05,"u004":0.7,"u005":0.1}}}}])",
       3},
      {"the first of a tie", false, "", 0},
      {"none when it ties with units", true, "", std::nullopt},
  };
  // Gives each case's engine its own settings path.
  std::size_t path = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset().has_value());
    if (!c.script.empty()) {
      ASSERT_TRUE(fake_->script(c.script).has_value());
    }
    auto e = engine(settings("/find-" + std::to_string(path++)));
    auto found = e->find(find_over(5, c.offer_none), Cancel());
    ASSERT_TRUE(found.has_value()) << static_cast<int>(found.error().kind());
    EXPECT_EQ(found->selection.unit, c.unit);
    EXPECT_EQ(found->selection.probabilities.size(), c.offer_none ? 6u : 5u);
    if (c.unit) {
      EXPECT_EQ(found->selection.pick, "u00" + std::to_string(*c.unit + 1));
    }
    // Whatever the script, the find sends exactly one request asking one question.
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    auto body = Json::parse(sent[0].member("body")->as_string()).value();
    EXPECT_EQ(body.member("questions")->as_object().size(), 1u);
  }
}

TEST_F(Find, AFailedRequestIsTheResult) {
  // A 500 from the fake comes back as that Status error rather than a Defect.
  ASSERT_TRUE(fake_->script(R"([{"status":500}])").has_value());
  auto e = engine(settings("/find-failed"));
  auto found = e->find(find_over(5, false), Cancel());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), error::Error(error::Status{500}));
}

}  // namespace
}  // namespace velquorin::engine::facade
