// Recognition against the fake backend, which answers the boundary and kind
// questions from a table keyed by the words each question wraps: entities
// with their code-point offsets and strengths, a cached repeat, the stage
// positions the observer sees, the limits checked before the requests they
// guard, and stops during and after a run.
#include "engine/facade/recognize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/adapters/vantoline/request.h"
#include "core/recognize/bilou.h"
#include "core/recognize/questions.h"
#include "engine/pipeline/ask_all.h"
#include "testing/planned_backend.h"
#include "testing/temp_folder.h"
#include "testing/watchdog.h"

namespace velquorin::engine::facade::recognize {
namespace {

using core::recognize::RecognizedName;
using core::recognize_file::RecognizeSpec;
using core::relation::RelationRule;
using observe::Stage;

// Builds a spec whose kinds carry no descriptions, with optional relation rules; the two trailing
// parts are left unset, and `.value()` makes a refused spec throw out of the test instead of
// running on.
RecognizeSpec spec(std::vector<std::string> kinds, std::vector<RelationRule> rules = {}) {
  std::vector<core::question::Label> labels;
  for (std::string& k : kinds) labels.push_back({std::move(k), std::nullopt});
  return RecognizeSpec::from_parts(std::move(labels), std::move(rules), std::nullopt, std::nullopt)
      .value();
}

// The reading is the name with underscores turned to spaces, so "works_at" reads "works at"; a
// plain name such as "knows" reads as itself, which is the word the fake's "yes" table keys pair
// questions by below.
RelationRule rule(std::string name, std::string source, std::string target) {
  std::string reads = name;
  for (char& c : reads) {
    if (c == '_') c = ' ';
  }
  return RelationRule{std::move(name), std::move(source), std::move(target), std::move(reads),
                      false, false};
}

// Keeps every question event; may stop the call at the n-th.
struct Recorder : observe::Observer {
  // Every question event's stage and position, in the order the observer receives them.
  std::vector<std::pair<Stage, std::uint64_t>> seen;
  const Cancel* stop_at_first = nullptr;
  std::expected<void, error::Error> question(const observe::Question& q) override {
    seen.emplace_back(q.stage, q.position);
    // Each question event's receipt carries exactly one outcome; a reply holding more or none
    // fails the test.
    EXPECT_EQ(q.receipt.reply.outcomes.size(), 1u);
    // Checked after the event is recorded, so the stop fires on the first event only and later
    // events still arrive as the run winds down.
    if (stop_at_first != nullptr && seen.size() == 1) stop_at_first->stop();
    return {};
  }
};

// The probability the fake's table gives every labelled piece.
constexpr double kPicked = 0.9;

// "w0 w1 ... w<n-1>", each word a one-token name.
std::pair<std::string, std::string> single_words(std::size_t n) {
  // For n = 2 this gives the text "w0 w1" and the labels table {"w0":"SINGLE","w1":"SINGLE"}, so
  // every word settles as its own one-piece name.
  std::string text, labels = "{";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string w = std::string("w").append(std::to_string(i));
    // The separator goes only before words after the first, in both the text and the JSON table.
    text += (i ? " " : "") + w;
    labels += (i ? ",\"" : "\"") + w + "\":\"SINGLE\"";
  }
  return {text, labels + "}"};
}

// Fixture over the planned fake backend, which supplies `engine`, `fake_`, `requests`,
// `questions_per_request` and `profile` to the tests.
class Recognize : public velquorin::test::PlannedBackend {
 protected:
  // What one call left behind: its result, the aggregate it filled, and the observer's events.
  struct Ran {
    std::expected<Recognition, error::Error> result;
    Aggregate aggregate;
    std::vector<std::pair<Stage, std::uint64_t>> seen;
  };
  static Ran recognize(const Engine& e, const RecognizeSpec& s, std::string_view text,
                       const Cancel& stop = Cancel()) {
    // The result starts as a Defect, so if the guarded lambda never assigns it the test sees a
    // failure rather than a default value.
    Ran ran{std::unexpected(error::Defect{"not run"}), {}, {}};
    velquorin::test::with_watchdog([&] {
      Recorder recorder;
      observe::RowContext rows(&recorder);
      ran.result = run(e, s, text, ran.aggregate, rows, stop);
      // Moved out only after `run` returns, so it holds every event of the call, including those
      // of a call that failed.
      ran.seen = std::move(recorder.seen);
    });
    return ran;
  }
};

// "É" is two bytes in UTF-8, so offsets by code point and by byte differ: by code point "Émile
// Zola" is 0 to 10 and "Ada Lovelace" starts at 15, one less than its byte offset.
constexpr std::string_view kText = "Émile Zola met Ada Lovelace in Paris.";
// Boundary labels are keyed by word and kinds by the candidate's text; "met", "in" and the period
// are unlisted and count as OUT in the rows of `strength` below.
constexpr std::string_view kTable =
    R"({"labels":{"Émile":"BEGIN","Zola":"END","Ada":"BEGIN","Lovelace":"END","Paris":"SINGLE"},)"
    R"("kinds":{"Émile Zola":"PERSON","Ada Lovelace":"PERSON","Paris":"PLACE"}})";

// The strength settling gives a span when every piece's label had kPicked.
double strength(std::size_t first, std::size_t last) {
  using core::recognize::PieceOdds;
  // Each unpicked label gets (1 - 0.9) / 4 = 0.025, so each row's five probabilities sum to 1.
  const double rest = (1 - kPicked) / 4;
  const PieceOdds begin{kPicked, rest, rest, rest, rest}, end{rest, rest, kPicked, rest, rest},
      single{rest, rest, rest, kPicked, rest}, out{rest, rest, rest, rest, kPicked};
  // Émile Zola met Ada Lovelace in Paris .
  const std::vector<PieceOdds> rows{begin, end, out, begin, end, out, single, out};
  const auto odds = core::recognize::bilou::SpanOdds::make(rows);
  // The span's odds from the label rows are scaled by kPicked and rounded with `round4`, matching
  // the strength settling reports.
  return core::recognize::round4(kPicked * odds.span(first, last));
}

TEST_F(Recognize, FindsEntitiesWithCodePointOffsetsAndARepeatFromTheCacheSendsNothing) {
  velquorin::test::TempFolder home;
  // The cache is both written and read in the same folder, so the second call below can be
  // answered from what the first stored.
  auto e = engine("/recognize-entities", Storage{.write = home / "cache", .read = home / "cache"});
  ASSERT_TRUE(fake_->table(kTable).has_value());
  const RecognizeSpec s = spec({"PERSON", "PLACE"});

  Ran first = recognize(*e, s, kText);
  ASSERT_TRUE(first.result.has_value()) << static_cast<int>(first.result.error().kind());
  // Each name is its text, start and end offsets and length in code points, kind and strength.
  const std::vector<RecognizedName> expected{
      {"Émile Zola", 0, 10, 10, "PERSON", strength(0, 1)},
      {"Ada Lovelace", 15, 27, 12, "PERSON", strength(3, 4)},
      {"Paris", 31, 36, 5, "PLACE", strength(6, 6)},
  };
  EXPECT_EQ(first.result->entities, expected);
  EXPECT_FALSE(first.result->relations.has_value());
  // One request per step: eight boundary questions, then three kind
  // questions and the edge question of "Paris" (which a mark follows).
  EXPECT_EQ(questions_per_request(), (std::vector<std::size_t>{8, 4}));
  EXPECT_EQ(first.aggregate.requests, 2u);
  // The model reported by the fake's live replies, recorded from the first of them.
  EXPECT_EQ(first.aggregate.model, "zil-1.13.0");
  EXPECT_FALSE(first.aggregate.usage_missing());

  // Clears the requests the fake has recorded, so the check below sees only what the repeated call
  // sent.
  ASSERT_TRUE(fake_->reset().has_value());
  Ran again = recognize(*e, s, kText);
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ(again.result->entities, expected);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(again.aggregate.requests, 0u);
  // Every answer came from the answer folder, so no request was counted and no model recorded,
  // since only live replies give one.
  EXPECT_FALSE(again.aggregate.model.has_value());
}

TEST_F(Recognize, StagesNumberTheirQuestionsSeparately) {
  auto e = engine("/recognize-stages");
  ASSERT_TRUE(fake_->table(kTable).has_value());
  Ran ran = recognize(*e, spec({"PERSON", "PLACE"}), kText);
  ASSERT_TRUE(ran.result.has_value());
  std::vector<std::pair<Stage, std::uint64_t>> expected;
  // Positions restart at zero in every stage: the eight boundary questions are 0 to 7, then kind
  // and edge questions count from 0 again.
  for (std::uint64_t p = 0; p < 8; ++p) expected.emplace_back(Stage::Boundary, p);
  // Per candidate its kind question, then its edge question.
  expected.insert(expected.end(), {{Stage::Kind, 0}, {Stage::Kind, 1}, {Stage::Kind, 2}, {Stage::Edge, 0}});
  EXPECT_EQ(ran.seen, expected);
}

TEST_F(Recognize, RelationStepAsksThePairsOfTheSettledNames) {
  auto e = engine("/recognize-relations");
  // The pair questions name the settled names as i1 and i2; the forward direction gets 0.9 and the
  // reverse 0.2, and only the 0.9 edge is expected in the result.
  ASSERT_TRUE(fake_->table(R"({"labels":{"Ada":"SINGLE","Babbage":"SINGLE"},)"
                           R"("kinds":{"Ada":"PERSON","Babbage":"PERSON"},)"
                           R"("yes":{"i1 knows i2":0.9,"i2 knows i1":0.2}})")
                  .has_value());
  Ran ran = recognize(*e, spec({"PERSON"}, {rule("knows", "PERSON", "PERSON")}),
                      "Ada wrote to Babbage");
  ASSERT_TRUE(ran.result.has_value()) << static_cast<int>(ran.result.error().kind());
  ASSERT_EQ(ran.result->entities.size(), 2u);
  ASSERT_TRUE(ran.result->relations.has_value());
  ASSERT_EQ(ran.result->relations->size(), 1u);
  const auto& edge = ran.result->relations->front();
  EXPECT_EQ(edge.relation, "knows");
  EXPECT_EQ(edge.source.text, "Ada");
  EXPECT_EQ(edge.target.text, "Babbage");
  EXPECT_DOUBLE_EQ(edge.probability, 0.9);
  // Boundary, kind, then the two pair questions in one request.
  EXPECT_EQ(questions_per_request(), (std::vector<std::size_t>{4, 2, 2}));
  // Two pair questions were asked, numbered 0 and 1, and the relation stage's events come last.
  EXPECT_EQ(ran.seen.back(), std::pair(Stage::Relation, std::uint64_t{1}));
}

TEST_F(Recognize, AFailedQuestionFailsTheCall) {
  auto e = engine("/recognize-failed");
  // The fake fails the question that wraps the piece "to"; with no kinds the call still fails in
  // step one.
  ASSERT_TRUE(fake_->table(R"({"labels":{"Ada":"SINGLE"},"fail":["[[to]]"]})").has_value());
  Ran ran = recognize(*e, spec({}), "Ada wrote to Babbage");
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error(), error::Error(error::RecognitionFailed{}));
}

TEST_F(Recognize, TextLimitIsCheckedBeforeAnythingIsCut) {
  auto e = engine("/recognize-limit");
  // One word of 600001 bytes, one byte over the limit; the call fails before cutting or sending
  // anything.
  const std::string over(kTextLimit + 1, 'a');
  Ran ran = recognize(*e, spec({}), over);
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error(), error::Error(error::TextTooLong{kTextLimit + 1, kTextLimit}));
  EXPECT_TRUE(requests().empty());
  // A text of exactly the limit is planned.
  auto at = step_one(e->settings().backend, std::nullopt, spec({}),
                     std::string_view(over).substr(1), kTextLimit);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->asks.places(), 1u);
}

TEST_F(Recognize, WhiteSpaceAsksNothing) {
  auto e = engine("/recognize-blank");
  // Once without rules and once with a rule on any kinds, to show that `relations` is present, and
  // empty, only when the spec has rules.
  for (const RecognizeSpec& s : {spec({}), spec({}, {rule("knows", "*", "*")})}) {
    Ran ran = recognize(*e, s, " \n\t ");
    ASSERT_TRUE(ran.result.has_value());
    EXPECT_TRUE(ran.result->entities.empty());
    EXPECT_EQ(ran.result->relations.has_value(), !s.relations.empty());
    if (ran.result->relations) {
      EXPECT_TRUE(ran.result->relations->empty());
    }
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Recognize, KindsTooManyForTheProfileAreRefusedBeforeStepOneSends) {
  // A profile allowing at most three options for a question, with no other limit set.
  auto e = engine("/recognize-options", {}, profile(std::nullopt, 3));
  ASSERT_TRUE(fake_->table(kTable).has_value());
  // Three kinds and "none of these" make four options.
  Ran ran = recognize(*e, spec({"PERSON", "PLACE", "WORK"}), kText);
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().kind(), error::Error::Kind::ProfileLimit);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Recognize, RelationLimitsStopTheRelationStepBeforeItSends) {
  struct Case {
    std::string_view name;
    std::size_t words;
    error::Error error;
    std::size_t step_one_requests;
  };
  const Case cases[] = {
      // 256 names: over the names limit, however few questions they ask.
      {"names", 256, error::TooManyNames{256, kMaxNames}, 7},
      // 64 names ask 64 * 63 = 4032 questions of a directed rule.
      {"questions", 64, error::TooManyRelationQuestions{64, 4032, kMaxRelationQuestions}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset().has_value());
    auto e = engine("/recognize-relation-limit-" + std::string(c.name));
    const auto [text, labels] = single_words(c.words);
    ASSERT_TRUE(fake_->table(R"({"labels":)" + labels + "}").has_value());
    Ran ran = recognize(*e, spec({}, {rule("near", "*", "*")}), text);
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.result.error(), c.error);
    // Step one's windows were asked; step two had nothing to ask (no kinds,
    // no marks); the relation step sent nothing.
    EXPECT_EQ(requests().size(), c.step_one_requests);
    // One boundary event per word and nothing after it, so neither later step reported a question.
    EXPECT_EQ(ran.seen.size(), c.words);
  }
}

TEST_F(Recognize, WindowsOf40PiecesWithSixPiecesOfContext) {
  auto e = engine("/recognize-windows");
  const auto [text, labels] = single_words(41);
  auto one = step_one(e->settings().backend, std::nullopt, spec({}), text, kTextLimit);
  ASSERT_TRUE(one.has_value());
  // Forty-one single-word pieces give one boundary question each.
  ASSERT_EQ(one->asks.places(), 41u);
  auto packed = one->asks.requests(e->settings().backend, std::nullopt, each::Bound{std::nullopt, false});
  ASSERT_TRUE(packed.has_value());
  // Packed without a request bound, the first window holds pieces 0 to 39 and the second holds
  // piece 40 alone.
  ASSERT_EQ(packed->size(), 2u);
  EXPECT_EQ((*packed)[0].tags.size(), 40u);
  // The second window holds piece 40 with pieces 34 to 39 before it.
  EXPECT_NE((*packed)[1].body.find(R"("state":"w34 w35 w36 w37 w38 w39 w40")"), std::string::npos);
}

// Step one's requests are its windows' bodies exactly as the request writer
// gives them for each window planned on its own, one request per window, and
// its request count is the packing's: whatever step one shares or skips
// while planning, the bytes sent (and the keys hashed over them) stay put.
TEST_F(Recognize, StepOneSendsEachWindowAsWrittenAlone) {
  auto e = engine("/recognize-bodies");
  const auto& backend = e->settings().backend;
  // 85 words plus the punctuation and accented word make more than 80 but at most 120 pieces,
  // hence three windows; the non-ASCII word exercises how the writer encodes text.
  const std::string text = single_words(85).first + ", \"Ünïcode\" ends.";
  for (const std::vector<std::string>& kinds :
       {std::vector<std::string>{}, std::vector<std::string>{"PERSON", "PLACE"}}) {
    SCOPED_TRACE(kinds.size());
    const RecognizeSpec s = spec(kinds);
    auto one = step_one(backend, std::nullopt, s, text, kTextLimit);
    ASSERT_TRUE(one.has_value());
    auto packed = one->asks.requests(backend, std::nullopt, each::Bound{std::nullopt, false});
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(one->requests, packed->size());

    const std::vector<std::string_view> names(kinds.begin(), kinds.end());
    std::vector<std::string> bodies;
    // Each window is rebuilt from nothing, so any sharing step one does between windows would show
    // up as a differing body.
    for (std::size_t start = 0; start < one->pieces.size();
         start += core::recognize::questions::kWindow) {
      const std::size_t end =
          std::min(start + core::recognize::questions::kWindow, one->pieces.size());
      auto questions =
          core::recognize::questions::step_one_questions(text, one->pieces, start, end, names);
      ASSERT_TRUE(questions.has_value());
      // `step_one_questions` takes an exclusive end while `window_plan` takes the inclusive last
      // piece, hence `end - 1`.
      auto plan = window_plan(backend, text, one->pieces, start, end - 1, std::move(*questions));
      ASSERT_TRUE(plan.has_value());
      auto parts = core::adapters::vantoline::request::parts(*plan);
      ASSERT_TRUE(parts.has_value());
      bodies.push_back(
          core::adapters::vantoline::request::join(parts->state, parts->model, parts->questions));
    }
    ASSERT_EQ(bodies.size(), 3u);
    ASSERT_EQ(packed->size(), bodies.size());
    // Byte-for-byte equality, once without kinds and once with two kinds.
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ((*packed)[i].body, bodies[i]);
  }
}

TEST_F(Recognize, AStopDuringARunOfTwoRequestsCancelsItAndAOneRequestRunStands) {
  struct Case {
    std::string_view name;
    std::size_t words;
    bool cancelled;
  };
  // 41 words make two requests, so a stop at the first event still finds the second pending; 8
  // words make one request, whose answers are all in when the stop fires.
  const Case cases[] = {{"two requests", 41, true}, {"one request", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine("/recognize-stop-" + std::to_string(c.words));
    const auto [text, labels] = single_words(c.words);
    auto one = step_one(e->settings().backend, std::nullopt, spec({}), text, kTextLimit);
    ASSERT_TRUE(one.has_value());
    const Cancel stop;
    Recorder recorder;
    recorder.stop_at_first = &stop;
    observe::RowContext rows(&recorder);
    Aggregate aggregate;
    std::expected<std::vector<core::answer::Answer>, error::Error> answers;
    velquorin::test::with_watchdog([&] {
      // Step one's asks run directly, with one boundary stage per question.
      answers = e->execute(one->asks, each::Bound{std::nullopt, false},
                           stages(one->asks.places(), Stage::Boundary), aggregate, rows, stop);
    });
    if (c.cancelled) {
      ASSERT_FALSE(answers.has_value());
      EXPECT_EQ(answers.error(), error::Error(error::Cancelled{}));
    } else {
      ASSERT_TRUE(answers.has_value());
      // The stop came after the only request, so every one of the eight questions still has its
      // answer.
      EXPECT_EQ(answers->size(), c.words);
    }
  }
}

TEST_F(Recognize, AStoppedCallSendsNothing) {
  auto e = engine("/recognize-stopped");
  const Cancel stop;
  // Stopped before the call starts, so the call returns Cancelled without planning a request.
  stop.stop();
  Ran ran = recognize(*e, spec({}), kText, stop);
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error(), error::Error(error::Cancelled{}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(Recognize, ExecuteRefusesStagesThatDoNotMatchItsQuestions) {
  auto e = engine("/recognize-mismatch");
  // "a b" is two pieces and so two questions, while only one stage is supplied below.
  auto one = step_one(e->settings().backend, std::nullopt, spec({}), "a b", kTextLimit);
  ASSERT_TRUE(one.has_value());
  Aggregate aggregate;
  observe::RowContext rows;
  auto answers = e->execute(one->asks, each::Bound{}, stages(1, Stage::Boundary), aggregate, rows,
                            Cancel());
  ASSERT_FALSE(answers.has_value());
  EXPECT_EQ(answers.error(),
            error::Error(error::Defect{"recognition stages do not match their questions"}));
  // The mismatch is refused before anything is sent.
  EXPECT_TRUE(requests().empty());
}

TEST(RecognizeAnswers, TagRowAndOddsReadOnlyChoiceAnswersWithEveryLabel) {
  using core::answer::Answer;
  using core::answer::Distribution;
  using core::answer::Entry;
  const auto choice = [](std::vector<Entry> entries) {
    // Builds a choice answer whose probabilities may miss a sum of 1 by up to 0.01.
    return Answer::new_choice(Distribution::with_tolerance(std::move(entries), 0.01).value(),
                              std::nullopt)
        .value();
  };
  const Answer full = choice({{"BEGIN", 0.1}, {"INSIDE", 0.2}, {"END", 0.3}, {"SINGLE", 0.3}, {"OUT", 0.1}});
  // Read in the fixed BEGIN, INSIDE, END, SINGLE, OUT order.
  EXPECT_EQ(tag_row(full).value(), (core::recognize::PieceOdds{0.1, 0.2, 0.3, 0.3, 0.1}));
  EXPECT_EQ(odds(full).value().size(), 5u);
  const Answer no_single = choice({{"BEGIN", 0.2}, {"INSIDE", 0.2}, {"END", 0.3}, {"OUT", 0.3}});
  // Four labels sum to 1 but SINGLE is missing, so the row cannot be read.
  EXPECT_EQ(tag_row(no_single).error(), error::Error(error::RecognitionFailed{}));
  const Answer yes = Answer::yes_no(0.5);
  EXPECT_EQ(tag_row(yes).error(), error::Error(error::RecognitionFailed{}));
  // A yes/no answer is no choice, so both readers refuse it.
  EXPECT_EQ(odds(yes).error(), error::Error(error::RecognitionFailed{}));
}

TEST(RecognizeAnswers, AggregateChecksLiveModelsAndCountsRequests) {
  const auto receipt = [](std::string model, bool cached, std::uint64_t requests,
                          std::optional<core::result::Usage> usage) {
    // A reply with no outcomes, the given model and usage, an empty second field, the request
    // count and whether it came from the answer folder.
    return pipeline::receipt::Receipt{core::reply::Reply{{}, std::move(model), usage}, "", requests,
                                      cached};
  };
  Aggregate a;
  // A live reply of the engine's model, counting two requests.
  ASSERT_TRUE(a.add_answered(receipt("zil-1.13.0", false, 2, core::result::Usage{1, 2}), "zil-1.13.0"));
  // A stored answer of another version passes; a live one does not.
  ASSERT_TRUE(a.add_answered(receipt("zil-1.12", true, 0, core::result::Usage{1, 2}), "zil-1.13.0"));
  // A live reply of another version is refused, and the count stays at 2.
  EXPECT_EQ(a.add_answered(receipt("zil-1.12", false, 1, std::nullopt), "zil-1.13.0").error().kind(),
            error::Error::Kind::MixedModelVersions);
  EXPECT_EQ(a.requests, 2u);
  ASSERT_TRUE(a.finish());

  Aggregate full;
  // At the maximum, one more request overflows the count.
  full.requests = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(full.add_answered(receipt("zil-1.13.0", false, 1, std::nullopt), "zil-1.13.0").error(),
            error::Error(error::Defect{"a request count overflowed"}));

  Aggregate tokens;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Stored replies still add their usage: the maximum plus one input token overflows, which
  // `finish` reports.
  ASSERT_TRUE(tokens.add_answered(receipt("m", true, 0, core::result::Usage{max, 0}), "m"));
  ASSERT_TRUE(tokens.add_answered(receipt("m", true, 0, core::result::Usage{1, 0}), "m"));
  EXPECT_EQ(tokens.finish().error(), error::Error(error::TokenTotalTooLarge{}));
  // Once a reply lacked usage the sums are unknown, and so is an overflow.
  ASSERT_TRUE(tokens.add_answered(receipt("m", true, 0, std::nullopt), "m"));
  EXPECT_TRUE(tokens.finish().has_value());
}

}  // namespace
}  // namespace velquorin::engine::facade::recognize
