// The recognize front door: the request's builder and file checks,
// and recognize_with against the fake backend (which answers the boundary
// and kind questions from a table keyed by the words each wraps): entities
// and their JSON, the observer's events, the refusals before any request,
// and a cancel token that fires after the last answer.
#include "public/recognize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "public/engine.h"
#include "public/options.h"
#include "testing/planned_backend.h"
#include "testing/watchdog.h"

namespace velquorin::public_::recognize {
namespace {

// Reads an error's message for the comparisons below.
std::string message_of(const error::Error& e) { return e.message(); }

TEST(RecognizeBuilder, KindsAreDistinctByteForByteAndAtMost20) {
  // "PERSON" and "person" both pass because names compare byte for byte.
  auto b = RecognizeBuilder().kind(Kind::make("PERSON").value());
  ASSERT_TRUE(b.has_value());
  b = std::move(*b).kind(Kind::make("person").value());
  ASSERT_TRUE(b.has_value());
  // RecognizeBuilder(*b) copies the builder, so the refused duplicate leaves b intact for the
  // loop.
  auto again = RecognizeBuilder(*b).kind(Kind::make("PERSON").value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(message_of(again.error()), "recognize takes 0 to 20 distinct, nonblank kinds");
  // Two kinds plus 18 more reach the limit of 20, so the next distinct name is refused with the
  // same sentence as a duplicate.
  for (int i = 0; i < 18; ++i) {
    b = std::move(*b).kind(Kind::make("K" + std::to_string(i)).value());
    ASSERT_TRUE(b.has_value());
  }
  auto twenty_first = std::move(*b).kind(Kind::make("ONE MORE").value());
  ASSERT_FALSE(twenty_first.has_value());
  EXPECT_EQ(message_of(twenty_first.error()), "recognize takes 0 to 20 distinct, nonblank kinds");
}

TEST(RecognizeBuilder, RulesAndTexts) {
  auto rule = RelationRule::one_way("works_for", "PERSON", "ORG");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->rule().reads, "works for");
  EXPECT_FALSE(rule->rule().either);
  EXPECT_TRUE(RelationRule::both_ways("knows", "*", "*")->rule().either);

  struct Case {
    std::string_view name, source, target, message;
  };
  // Each case fails one field: a space is blank, a tab is C0, \x7f is U+007F, and C2 85 decodes to
  // U+0085 in C1. The message names the field that failed.
  constexpr Case kCases[] = {
      {" ", "A", "B", "a relation name is text with no control characters, not white space"},
      {"r", "\t", "B", "a relation source is text with no control characters, not white space"},
      {"r", "A", "B\x7f", "a relation target is text with no control characters, not white space"},
      {"r", "A", "B\xc2\x85", "a relation target is text with no control characters, not white space"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    auto refused = RelationRule::one_way(c.name, c.source, c.target);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(message_of(refused.error()), c.message);
  }
  EXPECT_EQ(message_of(Kind::make("").error()),
            "a kind is text with no control characters, not white space");

  // Adding the same rule a second time is refused by its name.
  auto twice = RecognizeBuilder().relation(*rule);
  ASSERT_TRUE(twice.has_value());
  auto repeated = std::move(*twice).relation(*rule);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(message_of(repeated.error()), "each relation has its own name");
}

TEST(RecognizeBuilder, CutsDefaultToAHalfAndAreChecked) {
  // With no cuts set, both come out as 0.5.
  auto built = RecognizeBuilder().build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->spec().threshold.cut_value(), 0.5);
  EXPECT_EQ(built->spec().relation_threshold.cut_value(), 0.5);
  // 0.3 and 0.7 survive the trip through their shortest decimal text exactly.
  auto set = RecognizeBuilder().threshold(0.3).value().relation_threshold(0.7);
  ASSERT_TRUE(set.has_value());
  auto spec = std::move(*set).build();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->spec().threshold.cut_value(), 0.3);
  EXPECT_EQ(spec->spec().relation_threshold.cut_value(), 0.7);
  // Zero fails the range check and NaN fails the finiteness check.
  EXPECT_FALSE(RecognizeBuilder().threshold(0.0).has_value());
  EXPECT_FALSE(RecognizeBuilder().relation_threshold(std::nan("")).has_value());
}

TEST(RecognizeFile, TakesOnlyTheWholeDocumentAsItsEvidence) {
  // "on":[""] is the whole document and passes. The text "[]" is not an object and is refused as a
  // usage error.
  EXPECT_TRUE(Recognize::from_json(R"({"version":1,"recognize":{},"on":[""]})").has_value());
  auto refused = Recognize::from_json(R"({"version":1,"recognize":{},"on":["/text"]})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message_of(refused.error()),
            "a library recognize reads its evidence whole, so it takes no `on`");
  auto broken = Recognize::from_json("[]");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), error::Kind::Usage);
}

// Offsets count code points. É is one code point but two bytes, so "Émile Zola" spans 0 to 10
// while taking 11 bytes. Ada starts at 15 and Paris at 31.
constexpr std::string_view kText = "Émile Zola met Ada Lovelace in Paris.";
// For the boundary question, the fake labels each word BEGIN, END or SINGLE. For the kind
// question, it gives the kind of each joined span.
constexpr std::string_view kTable =
    R"({"labels":{"Émile":"BEGIN","Zola":"END","Ada":"BEGIN","Lovelace":"END","Paris":"SINGLE"},)"
    R"("kinds":{"Émile Zola":"PERSON","Ada Lovelace":"PERSON","Paris":"PLACE"}})";

class RecognizeWith : public velquorin::test::PlannedBackend {
 protected:
  // Builds an engine from the fixture's settings for the given path, with every optional part left
  // unset.
  static engine::Engine handle(std::string_view path) {
    return engine::Engine::from_settings(settings(path), std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, {})
        .value();
  }
  static Recognize people() {
    return RecognizeBuilder()
        .kind(Kind::make("PERSON").value())
        .value()
        .kind(Kind::make("PLACE").value())
        .value()
        .build()
        .value();
  }
  using Outcome = std::expected<results::call::Call<Recognized>, error::Error>;
  // Runs the call under a watchdog. out starts as a defect, so a call that never assigns it shows
  // up as a failure.
  static Outcome call(const engine::Engine& e, const Recognize& r, std::string_view text,
                      options::CallOptions options = {}) {
    Outcome out = std::unexpected(error::Error::defect("not run"));
    velquorin::test::with_watchdog([&] { out = e.recognize_with(r, text, std::move(options)); });
    return out;
  }
};

TEST_F(RecognizeWith, FindsEntitiesAndTellsTheObserver) {
  ASSERT_TRUE(fake_->table(kTable).has_value());
  const engine::Engine e = handle("/front-recognize");
  std::vector<std::string> events;
  options::CallOptions options;
  // Events that carry a question record their stage name and position. Any other event records the
  // value event with its entity count, or "other value".
  options.observer = [&](const results::observation::RecordObservation& event) {
    if (event.question != nullptr) {
      events.push_back(event.stage.value_or("?") + " " + std::to_string(event.position));
    } else {
      const bool recognized = event.value_event == results::observation::ValueEvent::Recognized &&
                              event.recognized != nullptr;
      events.push_back(recognized ? std::to_string(event.recognized->entities.size()) + " recognized"
                                  : "other value");
    }
  };
  Outcome out = call(e, people(), kText, std::move(options));
  ASSERT_TRUE(out.has_value()) << message_of(out.error());
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>> found;
  for (const RecognizedEntity& entity : out->value.entities) {
    found.emplace_back(entity.text, entity.start, entity.end, entity.kind);
  }
  const decltype(found) expected{{"Émile Zola", 0, 10, "PERSON"},
                                 {"Ada Lovelace", 15, 27, "PERSON"},
                                 {"Paris", 31, 36, "PLACE"}};
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(out->value.relations.has_value());
  EXPECT_TRUE(out->value.json.starts_with(R"({"entities":[{"text":"Émile Zola","start":0,)"));
  EXPECT_EQ(out->value.json.find("relations"), std::string::npos);
  // The whole text is one record and two requests are sent. The observer sees 13 events: boundary
  // stages first, kind stages from index 8, an edge stage at 11, and the value event with three
  // entities last.
  EXPECT_EQ(out->facts.records, 1u);
  EXPECT_EQ(out->facts.requests_sent, 2u);
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(events[0], "boundary 0");
  EXPECT_EQ(events[8], "kind 0");
  EXPECT_EQ(events[11], "edge 0");
  EXPECT_EQ(events[12], "3 recognized");
}

TEST_F(RecognizeWith, RefusalsComeBeforeAnyRequest) {
  const engine::Engine e = handle("/front-recognize-refused");
  options::CallOptions shared;
  shared.context = "shared";
  // A shared context is refused with no facts attached.
  Outcome with_context = call(e, people(), "", std::move(shared));
  ASSERT_FALSE(with_context.has_value());
  EXPECT_EQ(message_of(with_context.error()), "recognize does not take a shared context");
  EXPECT_EQ(with_context.error().facts(), nullptr);

  // 600001 bytes is one over the limit. This refusal carries facts, which show no request sent.
  Outcome too_long = call(e, people(), std::string(600001, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), error::Kind::Usage);
  EXPECT_EQ(message_of(too_long.error()),
            "the text is 600001 bytes, over recognize's limit of 600000");
  ASSERT_NE(too_long.error().facts(), nullptr);
  EXPECT_EQ(too_long.error().facts()->requests_sent, 0u);
  EXPECT_TRUE(requests().empty());

  // Blank text with one rule gives no entities and a present but empty relations list. The JSON
  // shows both keys, and no request reaches the backend.
  Outcome blank = call(e,
                       RecognizeBuilder()
                           .relation(RelationRule::one_way("knows", "*", "*").value())
                           .value()
                           .build()
                           .value(),
                       "  ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->value.entities.empty());
  ASSERT_TRUE(blank->value.relations.has_value());
  EXPECT_TRUE(blank->value.relations->empty());
  EXPECT_EQ(blank->value.json, R"({"entities":[],"relations":[]})");
  EXPECT_TRUE(requests().empty());
}

TEST_F(RecognizeWith, ATokenThatFiresAfterTheLastAnswerCancelsTheCall) {
  ASSERT_TRUE(fake_->table(kTable).has_value());
  const engine::Engine e = handle("/front-recognize-cancel");
  const options::CancelToken token = options::CancelToken::make();
  options::CallOptions options;
  options.cancel = token;
  // The token fires on the value event, which follows every answer, so the call still ends
  // Cancelled with both requests counted.
  options.observer = [&](const results::observation::RecordObservation& event) {
    if (event.value_event) token.cancel();
  };
  Outcome out = call(e, people(), kText, std::move(options));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(message_of(out.error()), "the call was cancelled");
  ASSERT_NE(out.error().facts(), nullptr);
  EXPECT_EQ(out.error().facts()->requests_sent, 2u);
}

}  // namespace
}  // namespace velquorin::public_::recognize
