/*
 * Tests `collected` with a scripted Source that plays back its rows or errors in order, then ends
 * with or without final facts, and reports its own destruction through a bool the test owns. Each
 * test drains one script and checks the value or the first error, and most also check that the
 * stream was destroyed before `collected` returned or threw.
 */
#include "result/collected.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

namespace velquorin::py::engine {
namespace {

using public_::error::Error;
using public_::results::call::Facts;

// A scripted row stream: its rows (or failures) in order, then the end,
// with or without final facts; it records that it was destroyed.
class Scripted final : public public_::batch::Source<std::string> {
 public:
  // `destroyed` is held by reference, so the test's bool must outlive the stream; the destructor
  // sets it.
  Scripted(std::deque<public_::batch::Pulled<std::string>> script, std::optional<Facts> facts,
           bool& destroyed)
      : script_(std::move(script)), final_(std::move(facts)), destroyed_(destroyed) {}
  ~Scripted() override { destroyed_ = true; }

  public_::batch::Pulled<std::string> pull() override {
    // `ended_` is set only here, once the script is used up, so `facts()` gives null while rows
    // are still being pulled.
    if (script_.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  // Null before the end, or at the end when the script has no facts; the second case drives the
  // logic_error test.
  const Facts* facts() const override { return ended_ && final_ ? &*final_ : nullptr; }

 private:
  std::deque<public_::batch::Pulled<std::string>> script_;
  std::optional<Facts> final_;
  bool ended_ = false;
  bool& destroyed_;
};

Facts facts_of(std::uint64_t records) {
  Facts facts;
  facts.records = records;
  return facts;
}

public_::batch::Pulled<std::string> row(std::string text) {
  return std::expected<std::string, Error>(std::move(text));
}

TEST(Collected, GivesEveryRowInOrderWithTheFinalFactsAndNoDetails) {
  bool destroyed = false;
  auto done = collected<std::string>(std::make_unique<Scripted>(
      std::deque<public_::batch::Pulled<std::string>>{row("a"), row("b"), row("c")}, facts_of(3),
      destroyed));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(done->facts.records, 3u);
  EXPECT_TRUE(done->details.empty());
  EXPECT_TRUE(destroyed);
}

TEST(Collected, StopsAtTheFirstErrorAndDropsTheRowsBeforeIt) {
  bool destroyed = false;
  std::deque<public_::batch::Pulled<std::string>> script;
  script.push_back(row("a"));
  // The second failure is never pulled: the message "first" shows draining stops at the first
  // error, and row "a" is dropped.
  script.push_back(std::expected<std::string, Error>(std::unexpect, Error::usage("first")));
  script.push_back(std::expected<std::string, Error>(std::unexpect, Error::usage("second")));
  auto done = collected<std::string>(
      std::make_unique<Scripted>(std::move(script), facts_of(1), destroyed));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "first");
  EXPECT_TRUE(destroyed);
}

TEST(Collected, AFailedStartIsItsError) {
  auto done = collected<std::string>(
      std::make_unique<public_::batch::FailedStart<std::string>>(Error::usage("refused")));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "refused");
  // A refused start never began the call, so its error has no facts.
  EXPECT_EQ(done.error().facts(), nullptr);
}

TEST(Collected, AStreamThatEndsWithoutFactsIsAFaultAndIsStillDropped) {
  bool destroyed = false;
  auto drain = [&] {
    (void)collected<std::string>(std::make_unique<Scripted>(
        std::deque<public_::batch::Pulled<std::string>>{row("a")}, std::nullopt, destroyed));
  };
  // `destroyed` still turns true because the unique_ptr parameter frees the stream while the
  // exception unwinds.
  EXPECT_THROW(drain(), std::logic_error);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace velquorin::py::engine
