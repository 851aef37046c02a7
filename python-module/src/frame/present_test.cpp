// Present rows against the fake backend, for each operation: only the rows
// that hold a text are sent, the question events come back numbered by
// input row, an all-null column sends nothing, the caller's observer hears
// nothing, and a lost event ends the call. Then recognition row by row.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/nullable.h"
#include "frame/recognition.h"
#include "public/engine.h"
#include "public/recognize.h"
#include "public/set.h"
#include "result/test_events.h"
#include "testing/planned_backend.h"
#include "testing/watchdog.h"

namespace velquorin::py::frame {
namespace {

using core::json::Json;
using public_::options::CallOptions;
using test_events::indexes;
using stop::Stop;
using velquorin::test::with_watchdog;
namespace pub = velquorin::public_;

using Row = std::optional<std::string_view>;

// Each distinct index once, in order of first appearance.
std::vector<std::uint64_t> rows_named(const result::Events& events) {
  // Used because a row may give several events: indexes {1, 1, 3, 1} become {1, 3}, so the tests
  // check which input rows are named, not how many events each one has.
  std::vector<std::uint64_t> out;
  for (std::uint64_t i : indexes(events)) {
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  }
  return out;
}

// Ends the test on a question literal that does not parse.
pub::question::Question question_of(std::string_view json) {
  return pub::question::Question::from_json(json).value();
}

// The fake backend's table, loaded in SetUp and again after each reset that is followed by engine
// work; the failure tests depend on its "broken" entries.
constexpr std::string_view kTable =
    R"({"labels":{"Ada":"SINGLE","Bo":"SINGLE","Cy":"SINGLE"},)"
    R"("kinds":{"Ada":"PERSON","Bo":"PERSON","Cy":"PERSON"},)"
    R"("fail":["[[broken]]"],"fail_records":["broken"]})";

class PresentRuns : public velquorin::test::PlannedBackend {
 protected:
  void SetUp() override {
    PlannedBackend::SetUp();
    // Without the table loaded, every operation below would meet an empty fake, so SetUp stops the
    // test here.
    ASSERT_TRUE(fake_->table(kTable).has_value());
  }

  // An engine built from the fake's settings at `path`; each operation gets its own address.
  static pub::engine::Engine handle(std::string_view path) {
    return pub::engine::Engine::from_settings(settings(path), std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, {})
        .value();
  }
  // A recognition spec that looks only for the PERSON kind.
  static pub::recognize::Recognize people() {
    return pub::recognize::RecognizeBuilder()
        .kind(pub::recognize::Kind::make("PERSON").value())
        .value()
        .build()
        .value();
  }
  // A set with the one member `name` asking `question`.
  static pub::set::QuestionSet set_of(std::string_view name, std::string_view question) {
    return pub::set::QuestionSetBuilder().question(std::string(name), question_of(question)).value().build().value();
  }

  // One operation run over `rows`: whether it gave a value, its value's
  // entries that are present, its details; or its failure.
  struct Ran {
    // Set only when the operation failed; the other fields then stay empty.
    std::optional<Stop> failure;
    // One entry per input row: true where the value holds an answer, false where it holds none.
    std::vector<bool> present;
    result::Events details;
    // The facts' record count, which for an all-null column must stay 0.
    std::uint64_t records = 0;
  };
  using Operation = std::function<Ran(std::span<const Row>, CallOptions, result::Observations)>;

  // Reduces any operation's outcome to a `Ran`; `present` knows how to tell answered rows in that
  // value type.
  template <class V>
  static Ran ran(Outcome<V> out, std::function<std::vector<bool>(const V&)> present) {
    Ran r;
    if (!out) {
      r.failure = std::move(out.error());
      return r;
    }
    r.present = present(out->value);
    r.details = std::move(out->details);
    r.records = out->facts.records;
    return r;
  }

  // The five operations, each over its own engine address.
  struct Named {
    const char* name;
    Operation run;
  };
  // The questions, sets and spec are static, so they are built once and reused by every test that
  // calls this.
  std::vector<Named> operations() {
    static const pub::question::Question decide = question_of(R"({"decide":"is it small?"})");
    static const pub::question::Question choose = question_of(R"({"choose":"which size?","options":["s","m"]})");
    static const pub::set::QuestionSet one = set_of("size", R"({"choose":"which size?","options":["s","m"]})");
    static const pub::set::QuestionSet two = pub::set::QuestionSetBuilder()
                                                 .question("small", decide)
                                                 .value()
                                                 .question("size", choose)
                                                 .value()
                                                 .build()
                                                 .value();
    static const pub::recognize::Recognize spec = people();
    // Both Answers alternatives hold `rows` of optionals, so one generic visitor reads either.
    auto answers_present = [](const Answers& a) {
      std::vector<bool> out;
      std::visit([&](const auto& v) { for (const auto& row : v.rows) out.push_back(row.has_value()); },
                 a.answers);
      return out;
    };
    // Only the first output column is read. Both annotate operations use the set `two`, whose
    // first member "small" is a decide question with Bool cells, and a Null cell marks a row with
    // no answer.
    auto columns_present = [](const Columns& c) {
      std::vector<bool> out;
      const auto& first = std::get<arrow::write::Cells::Bool>(c.front().second.cells);
      for (const auto row : first.rows) out.push_back(row != arrow::write::BoolCell::Null);
      return out;
    };
    auto entities_present = [](const EntityRows& rows) {
      std::vector<bool> out;
      for (const auto& row : rows) out.push_back(row.has_value());
      return out;
    };
    return {
        {"ask column, decide path",
         [=](std::span<const Row> rows, CallOptions o, result::Observations list) {
           const auto e = handle("/present-decide");
           // No set, so the question goes the decide_many way.
           return ran<Answers>(nullable::present(nullable::AskColumn{e, decide, nullptr, std::nullopt, std::nullopt}, rows, std::move(o), list),
                               answers_present);
         }},
        {"ask column, annotate path",
         [=](std::span<const Row> rows, CallOptions o, result::Observations list) {
           const auto e = handle("/present-choose");
           // A choose question with its one-member set `one`, so it goes the annotate way.
           return ran<Answers>(
               nullable::present(nullable::AskColumn{e, choose, &one, std::nullopt, std::nullopt}, rows, std::move(o), list), answers_present);
         }},
        {"annotate frame",
         [=](std::span<const Row> rows, CallOptions o, result::Observations list) {
           const auto e = handle("/present-annotate-frame");
           return ran<Columns>(nullable::present(nullable::AnnotateFrame{e, two}, rows, std::move(o), list),
                               columns_present);
         }},
        {"annotate column",
         [=](std::span<const Row> rows, CallOptions o, result::Observations list) {
           const auto e = handle("/present-annotate-column");
           return ran<Columns>(
               nullable::present(nullable::AnnotateColumn{e, two, std::nullopt}, rows, std::move(o), list),
               columns_present);
         }},
        {"recognize frame",
         [=](std::span<const Row> rows, CallOptions o, result::Observations list) {
           const auto e = handle("/present-recognize-frame");
           return ran<EntityRows>(
               nullable::present(nullable::RecognizeFrame{e, spec, std::nullopt}, rows, std::move(o), list),
               entities_present);
         }},
        {"recognize column",
         [=](std::span<const Row> rows, CallOptions o, result::Observations list) {
           const auto e = handle("/present-recognize-column");
           // The recognize column gets a start instant and the recognize frame gets none, so both
           // deadline cases go through `present`.
           return ran<EntityRows>(nullable::present(nullable::RecognizeColumn{e, spec, std::chrono::steady_clock::now()},
                                                    rows, std::move(o), list),
                                  entities_present);
         }},
    };
  }
};

// Present rows 0 and 1 are input rows 1 and 3, so every event must name 1 or 3. The observer set
// by the caller must count nothing, because `present` records into its own list, and the request
// check shows the engine was really asked.
TEST_F(PresentRuns, EventsNameInputRowsAndTheCallersObserverHearsNothing) {
  const std::vector<Row> rows = {std::nullopt, "Ada is small", std::nullopt, "Bo is tall"};
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    // A reset clears the fake's table as well, so it is loaded again before each operation.
    ASSERT_TRUE(fake_->reset().has_value());
    ASSERT_TRUE(fake_->table(kTable).has_value());
    std::size_t heard = 0;
    CallOptions o;
    o.observer = [&](const pub::results::observation::RecordObservation&) { ++heard; };
    Ran r;
    // The watchdog ends a run that hangs after 60 seconds, rather than letting it stall the suite.
    with_watchdog([&] { r = op.run(rows, std::move(o), result::Observations::make()); }, std::chrono::seconds(60));
    ASSERT_FALSE(r.failure) << worker::ErrorTraits<Stop>::failure(*r.failure).message;
    EXPECT_EQ(r.present, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(rows_named(r.details), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(heard, 0u);
    EXPECT_FALSE(requests().empty());
  }
}

// Three null rows: no request reaches the fake, every output entry is none, and there are neither
// events nor records. No table is loaded after the reset, since nothing is sent.
TEST_F(PresentRuns, AnAllNullColumnSendsNothing) {
  const std::vector<Row> rows = {std::nullopt, std::nullopt, std::nullopt};
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    ASSERT_TRUE(fake_->reset().has_value());
    Ran r;
    with_watchdog([&] { r = op.run(rows, CallOptions{}, result::Observations::make()); }, std::chrono::seconds(60));
    ASSERT_FALSE(r.failure) << worker::ErrorTraits<Stop>::failure(*r.failure).message;
    EXPECT_EQ(r.present, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(r.details.empty());
    EXPECT_EQ(r.records, 0u);
    EXPECT_TRUE(requests().empty());
  }
}

// A list marked lost before the run: the one present row still finishes a record, and because
// `settled` reads the list only after the operation returns, the failure keeps records 1.
TEST_F(PresentRuns, ALostEventEndsTheCallWithItsFacts) {
  const std::vector<Row> rows = {"Ada is small", std::nullopt};
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    const result::Observations lost = result::Observations::make();
    lost.lose();
    Ran r;
    with_watchdog([&] { r = op.run(rows, CallOptions{}, lost); }, std::chrono::seconds(60));
    ASSERT_TRUE(r.failure);
    const auto* gone = std::get_if<Stop::EventsLost>(&r.failure->alternative);
    ASSERT_NE(gone, nullptr) << worker::ErrorTraits<Stop>::failure(*r.failure).message;
    EXPECT_EQ(gone->facts.records, 1u);
  }
}

// A row whose every member failed is handed on as its failed form: it shows
// its failures and the rows after it are answered.
TEST_F(PresentRuns, ARowWhoseEveryMemberFailedShowsItsFailures) {
  // An engine at its own address, so this test's requests are separate from the other tests'.
  const auto e = handle("/present-all-failed");
  // One label of the tag question fails in the broken row (a reply whose
  // every answer failed would be refused whole: a failed record, not one
  // whose members failed).
  const auto tag = question_of(R"({"tag":"which?","labels":["s","m"]})");
  const auto one = pub::set::QuestionSetBuilder().question("size", tag).value().build().value();
  // Rows: answered, failing one label, null, answered; the null row sits after the failed one to
  // check that the spreading still lines up.
  const std::vector<Row> rows = {"a small one", "a broken one", std::nullopt, "another small one"};
  with_watchdog(
      [&] {
        auto frame = nullable::present(nullable::AnnotateFrame{e, one}, rows, CallOptions{});
        ASSERT_TRUE(frame) << worker::ErrorTraits<Stop>::failure(frame.error()).message;
        // Two columns: the member "size", then "failed".
        ASSERT_EQ(frame->value.size(), 2u);
        const auto& answered = std::get<arrow::write::Cells::List>(frame->value[0].second.cells);
        ASSERT_EQ(answered.rows.size(), 4u);
        EXPECT_TRUE(answered.rows[0]);
        // The failed row has no list cell just as the null row does; only the failures column
        // tells them apart.
        EXPECT_FALSE(answered.rows[1]);
        EXPECT_FALSE(answered.rows[2]);
        EXPECT_TRUE(answered.rows[3]);
        const auto& failures = std::get<arrow::write::Cells::Failures>(frame->value[1].second.cells);
        ASSERT_EQ(failures.rows.size(), 4u);
        // Failures are per row, then per member: only the broken row's member has one, and its
        // kind is not empty.
        EXPECT_FALSE(failures.rows[0][0]);
        ASSERT_TRUE(failures.rows[1][0]);
        EXPECT_FALSE(failures.rows[1][0]->kind.empty());
        EXPECT_FALSE(failures.rows[3][0]);

        // The same rows through the column form: the failed row's annotation comes back with kind
        // Failed rather than none, and only the null row is none.
        auto column = nullable::present(nullable::AskColumn{e, tag, &one, std::nullopt, std::nullopt}, rows,
                                        CallOptions{});
        ASSERT_TRUE(column) << worker::ErrorTraits<Stop>::failure(column.error()).message;
        const auto& answers = std::get<Answers::Annotations>(column->value.answers);
        ASSERT_EQ(answers.rows.size(), 4u);
        EXPECT_EQ(answers.rows[0]->kind, pub::annotated::AnnotationKind::Tags);
        EXPECT_EQ(answers.rows[1]->kind, pub::annotated::AnnotationKind::Failed);
        EXPECT_FALSE(answers.rows[2]);
        EXPECT_EQ(answers.rows[3]->kind, pub::annotated::AnnotationKind::Tags);
        EXPECT_EQ(answers.kind, pub::question::Kind::Tag);
      },
      std::chrono::seconds(60));
}

// Rows {null, "Ada", "broken", "Cy"}: "Ada" (input row 1) is answered, "broken" (input row 2)
// fails, and "Cy" is never asked, so the call stops at its first failed row.
TEST_F(PresentRuns, RecognitionStopsAtTheFirstFailedRow) {
  const auto e = handle("/present-recognize-failed");
  const auto spec = people();
  const std::vector<Row> rows = {std::nullopt, "Ada", "broken", "Cy"};
  with_watchdog(
      [&] {
        auto out = nullable::present(nullable::RecognizeFrame{e, spec, std::nullopt}, rows, CallOptions{});
        ASSERT_FALSE(out);
        const auto* accounted = std::get_if<Stop::Accounted>(&out.error().alternative);
        ASSERT_NE(accounted, nullptr) << worker::ErrorTraits<Stop>::failure(out.error()).message;
        // The failed row's call began, so its facts were counted too: only
        // the first row finished a record, both sent requests.
        ASSERT_NE(accounted->failure.error.facts(), nullptr);
        EXPECT_EQ(accounted->failure.facts.records, 1u);
        // The call's facts count the requests of the first row and of the failed row, while the
        // error's own facts count only the failed row's, so the call's count is larger.
        EXPECT_GT(accounted->failure.facts.requests_sent, accounted->failure.error.facts()->requests_sent);
        // The first row's events, then whatever the failed row recorded
        // before it failed, numbered by input row.
        const std::vector<std::uint64_t> named = rows_named(accounted->failure.details);
        ASSERT_FALSE(named.empty());
        EXPECT_EQ(named.front(), 1u);
        EXPECT_LE(named.back(), 2u);
        // No request body may hold "Cy", which shows the row after the failure was never sent.
        for (const Json& request : requests()) {
          EXPECT_EQ(request.member("body")->as_string().find("Cy"), std::string::npos) << "not asked";
        }
      },
      std::chrono::seconds(60));
}

// A shared context is refused before any row's call, so the failure is the public error alone with
// no facts, and the fake sees no request.
TEST_F(PresentRuns, ARowRefusedBeforeItsCallGivesThePublicErrorAlone) {
  const auto e = handle("/present-recognize-refused");
  const auto spec = people();
  const std::vector<std::string_view> texts = {"Ada", "Bo"};
  CallOptions shared;
  shared.context = "a shared page";
  with_watchdog([&] {
    auto out = recognition::each_named(e, spec, texts, shared, std::nullopt);
    ASSERT_FALSE(out);
    const auto* alone = std::get_if<Stop::Public>(&out.error().alternative);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->error.message(), "recognize does not take a shared context");
    EXPECT_TRUE(requests().empty());
  });
}

// An instant three seconds back: each of the three row calls must see that same instant and the
// call's 5000 ms budget; with no instant given, each sees none and the same budget.
TEST(EachNamed, EveryRowCountsFromTheOneInstant) {
  const auto from = std::chrono::steady_clock::now() - std::chrono::seconds(3);
  const std::vector<std::string_view> texts = {"a", "b", "c"};
  struct Seen {
    std::optional<std::chrono::steady_clock::time_point> from;
    std::optional<velquorin::engine::error::Budget> budget;
  };
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "with an instant" : "without one");
    std::vector<Seen> seen;
    auto call = [&](std::string_view, CallOptions o)
        -> std::expected<pub::results::call::Call<pub::recognize::Recognized>, pub::error::Error> {
      seen.push_back({o.deadline_from, o.deadline});
      return pub::results::call::Call<pub::recognize::Recognized>{{}, {}};
    };
    CallOptions o = CallOptions::deadline_millis(CallOptions{}, 5000).value();
    auto out = recognition::each_named(call, texts, o, given ? std::optional(from) : std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->value.size(), 3u);
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) {
      EXPECT_EQ(s.from, given ? std::optional(from) : std::nullopt);
      EXPECT_EQ(s.budget, o.deadline);
    }
  }
}

// With no texts the call function is never run: the value is empty, with no events and zero
// records.
TEST(EachNamed, NoTextNoCall) {
  bool called = false;
  auto call = [&](std::string_view, CallOptions)
      -> std::expected<pub::results::call::Call<pub::recognize::Recognized>, pub::error::Error> {
    called = true;
    return std::unexpected(pub::error::Error::cancelled());
  };
  auto out = recognition::each_named(call, {}, CallOptions{}, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_FALSE(called);
  EXPECT_TRUE(out->value.empty());
  EXPECT_TRUE(out->details.empty());
  EXPECT_EQ(out->facts.records, 0u);
}

}  // namespace
}  // namespace velquorin::py::frame
