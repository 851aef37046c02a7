// The annotation asker through whole runs against the fake backend: members
// that read the same fields share requests and nothing else of the record
// is sent; failed members, records whose members all failed, pointers that
// find nothing, mixed model versions and the profile's evidence limit; and
// how a record's annotation is rendered, named and observed.
#include "public/bulk/annotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_profile.h"
#include "core/json.h"
#include "core/question_set.h"
#include "engine/pipeline/ask_all.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/set.h"
#include "testing/planned_backend.h"

namespace velquorin::public_::bulk::annotation {
namespace {

namespace facade = velquorin::engine::facade;
namespace pipeline = velquorin::engine::pipeline;
using core::json::Json;
using Rows = std::vector<RowResult>;

// Parses a question set and reports the offending JSON in the failure message if parsing fails.
core::question_set::QuestionSet set_of(std::string_view json) {
  auto set = core::question_set::QuestionSet::parse(json);
  EXPECT_TRUE(set.has_value()) << json;
  return std::move(*set);
}

// a and c read the colour, b the size; nothing reads the secret.
constexpr std::string_view kFruitSet = R"({"version":1,"questions":{
  "a":{"decide":"is it red?","on":"/color"},
  "b":{"choose":"which size?","options":["s","m","l"],"on":"/size"},
  "c":{"decide":"is it ripe?","on":"/color"}}})";

// Each record differs by n in colour and size, and carries a secret field tagged MARKER-n that no
// member reads. For example, fruit(2) yields {"color":"red 2","size":"m 2","secret":"MARKER-2"}.
// Tests search the sent bodies for MARKER to show that fields no member reads stay off the wire.
std::string fruit(int n) {
  return R"({"color":"red )" + std::to_string(n) + R"(","size":"m )" + std::to_string(n) + R"(","secret":"MARKER-)" +
         std::to_string(n) + R"("})";
}

class Annotate : public velquorin::test::PlannedBackend {
 protected:
  // The same profile goes both into the settings and into from_settings. value() makes a failed
  // engine setup fail the test at once.
  static engine::Engine public_engine(
      std::string_view path,
      std::optional<core::backend_profile::BackendProfile> profile = std::nullopt) {
    return engine::Engine::from_settings(settings(path, {}, nullptr, profile), std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, profile,
                                         engine::SpendingLimits{})
        .value();
  }

  // Tags each record with its input index and runs all of them through ask_all with an Eager host.
  // The sink checks that row n arrives when exactly n rows are already held, so rows come back in
  // input order. It returns false for every row.
  static Rows run(const engine::Engine& e, Annotating& asker, std::vector<std::string> records) {
    std::vector<asking::Text> inputs;
    for (std::size_t i = 0; i < records.size(); ++i) inputs.push_back({records[i], i});
    Rows rows;
    using Host = pipeline::Eager<asking::Text, Annotation, error::Error>;
    auto ran = e.facade()->ask_all(
        asker, facade::CallSettings{},
        [&](pipeline::Port<asking::Text, error::Error> port) {
          return Host(std::move(port), std::move(inputs), [&](std::size_t n, RowResult r) {
            EXPECT_EQ(n, rows.size());
            rows.push_back(std::move(r));
            return false;
          });
        },
        velquorin::engine::Cancel());
    EXPECT_TRUE(ran.has_value());
    return rows;
  }

  // Parses the body string of each recorded request as JSON, keeping the order in which requests()
  // lists them.
  static std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const Json& r : requests()) {
      out.push_back(Json::parse(r.member("body")->as_string()).value());
    }
    return out;
  }
};

TEST_F(Annotate, MembersThatReadTheSameFieldsShareRequestsAndNothingElseIsSent) {
  const engine::Engine e = public_engine("/annotate-groups");
  Annotating asker = Annotating::make(e, set_of(kFruitSet));
  // Members are grouped by the field they read: a (0) and c (2) both read /color, and b (1) reads
  // /size.
  EXPECT_EQ(asker.groups(), (std::vector<std::vector<std::size_t>>{{0, 2}, {1}}));

  constexpr int kRecords = 5;
  // With 5 records and 2 groups, 10 requests are expected, one per record and group.
  constexpr std::size_t kGroups = 2;
  std::vector<std::string> records;
  for (int n = 0; n < kRecords; ++n) records.push_back(fruit(n));
  Rows rows = run(e, asker, records);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRecords));

  // Requests never mix states: one per record and group.
  const std::vector<Json> sent = bodies();
  ASSERT_EQ(sent.size(), kRecords * kGroups);
  std::size_t shared = 0;
  for (const Json& r : requests()) {
    // The raw text is searched instead of the parsed body, so the secret value or its key would be
    // caught anywhere in the request.
    const std::string& raw = r.member("body")->as_string();
    EXPECT_EQ(raw.find("MARKER"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("secret"), std::string::npos) << raw;
  }
  for (const Json& body : sent) {
    const std::size_t questions = body.member("questions")->as_object().size();
    const std::string state = body.member("state")->as_string();
    // A two-question body is the colour group, and its state is that record's colour, such as "red
    // 3". A one-question body is the size group, whose state starts with "m ".
    if (questions == 2) {
      ++shared;
      EXPECT_EQ(state.rfind("red ", 0), 0u) << state;
    } else {
      EXPECT_EQ(questions, 1u);
      EXPECT_EQ(state.rfind("m ", 0), 0u) << state;
    }
  }
  // Exactly 5 two-question bodies means a and c were sent together once per record, never apart.
  EXPECT_EQ(shared, static_cast<std::size_t>(kRecords)) << "a and c travel together";

  for (const RowResult& row : rows) {
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(row->values.size(), 3u);
    // Values keep the set's member order a, b, c, even though the wire order grouped a with c.
    EXPECT_EQ(row->values[0].first, "a");
    EXPECT_EQ(row->values[1].first, "b");
    EXPECT_EQ(row->values[2].first, "c");
    using core::answer::Decision;
    using core::answer::Value;
    // The fake's default answers: Yes for each decide and no pick for the choose.
    EXPECT_EQ(row->values[0].second, core::result::AnnotatedValue::of(Value::decision(Decision::Yes)));
    EXPECT_EQ(row->values[1].second, core::result::AnnotatedValue::of(Value::pick(std::nullopt)));
    EXPECT_EQ(row->values[2].second, core::result::AnnotatedValue::of(Value::decision(Decision::Yes)));
    // One digest per wire answer, group after group: a, c, then b.
    ASSERT_EQ(row->requests.size(), 3u);
    EXPECT_NE(row->requests[0], row->requests[1]);
    EXPECT_NE(row->requests[1], row->requests[2]);
    // Two requests went out while three digests are listed, because each wire answer gets its own
    // digest even when it shares a request.
    EXPECT_EQ(row->requests_sent, 2u);
    EXPECT_EQ(row->failed_questions, 0u);
    EXPECT_FALSE(row->cached);
    EXPECT_EQ(row->model, std::optional<std::string>("zil-1.13.0"));
    ASSERT_TRUE(row->usage.has_value());
    ASSERT_EQ(row->facts.size(), 3u);
    // entries[2] is member c. Its Answered entry names requests[1], the second digest in wire
    // order a, c, b.
    const auto& entry = std::get<core::result::AnnotatedEntry::Answered>(row->entries[2].second.value);
    EXPECT_EQ(entry.request, row->requests[1]);
  }
}

TEST_F(Annotate, MembersReadingTheWholeRecordAskPlainTextInOneRequest) {
  const engine::Engine e = public_engine("/annotate-whole");
  // Neither member has a pointer (the trailing nullopt), so both read the whole record and share
  // one request.
  auto set = core::question_set::QuestionSet::from_parts(
      {{"red", core::question::Question(core::question::Decide{
                   core::text::QuestionText::make("is it red?").value(), {}, {}}),
        std::nullopt},
       {"kind", core::question::Question(core::question::Decide{
                    core::text::QuestionText::make("is it fruit?").value(), {}, {}}),
        std::nullopt}});
  ASSERT_TRUE(set.has_value());
  Annotating asker = Annotating::make(e, std::move(*set));
  // Neither record is valid JSON. Whole-record members send such text as plain state instead of
  // refusing it.
  Rows rows = run(e, asker, {"plain {words", "[1, 2"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].has_value());
  EXPECT_TRUE(rows[1].has_value());
  const std::vector<Json> sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> states;
  for (const Json& b : sent) {
    states.push_back(b.member("state")->as_string());
    EXPECT_EQ(b.member("questions")->as_object().size(), 2u);
  }
  // Sorted because the order in which the two requests reach the fake is not what is under test.
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"[1, 2", "plain {words"}));
}

TEST_F(Annotate, RecordsThatCannotBeReadFailAloneWithTheirSentence) {
  // A profile with a small limit, which the long colour name in the last case passes.
  core::backend_profile::BackendProfile tight{
      core::backend_profile::ProfileName::make("tight").value(), 8, std::nullopt, std::nullopt,
      std::nullopt};
  const engine::Engine e = public_engine("/annotate-misses", tight);
  Annotating asker = Annotating::make(e, set_of(R"({"version":1,"questions":{
      "a":{"decide":"is it red?","on":"/color"},
      "b":{"decide":"is it big?","on":"/size"}}})"));
  struct Case {
    std::string record;
    std::string_view message;  // empty: answered
  };
  // One case per way a record can fail before or during packing, plus one that is answered. For a
  // record with no pointer matches, the message names /color, the first member's pointer.
  const std::vector<Case> cases = {
      {R"({"color":"red","size":"m"})", ""},
      {R"({"color":"red"})", "the record holds nothing at `/size`"},
      {"plain words", "the record holds nothing at `/color`"},
      {R"({"color":"red","color":"blue"})", "the record is not valid JSON: `color` repeats at the top level"},
      {"   ", "evidence is text, not white space"},
      {R"({"color":"a long colour name","size":"m"})", "a request passes a profile limit"},
  };
  std::vector<std::string> records;
  for (const Case& c : cases) records.push_back(c.record);
  Rows rows = run(e, asker, records);
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].record);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(rows[i].has_value());
      continue;
    }
    ASSERT_FALSE(rows[i].has_value());
    const error::Error e = failure(std::move(rows[i].error()));
    EXPECT_EQ(e.kind(), error::Kind::Usage);
    // The duplicate-key message is only checked to mention JSON; every other message must match
    // exactly.
    if (cases[i].message.find("JSON") == std::string_view::npos) {
      EXPECT_EQ(e.message(), cases[i].message);
    } else {
      EXPECT_NE(e.message().find("JSON"), std::string::npos) << e.message();
    }
  }
  // Only the first record is sent, as two requests, because a and b read different fields and so
  // form two groups.
  EXPECT_EQ(requests().size(), 2u) << "only the readable record is asked";
}

TEST_F(Annotate, AFailedMemberKeepsItsCauseAndIsRenderedAsFailed) {
  const engine::Engine e = public_engine("/annotate-failed-member");
  // The fake fails member c's question and picks "m" for b, so only c fails.
  ASSERT_TRUE(fake_->table(R"({"fail":["is it ripe?"],"choices":{"which size?":"m"}})"));
  const core::question_set::QuestionSet set = set_of(kFruitSet);
  Annotating asker = Annotating::make(e, set);
  Rows rows = run(e, asker, {fruit(0)});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].has_value());
  EXPECT_EQ(rows[0]->failed_questions, 1u);
  ASSERT_TRUE(rows[0]->values[2].second.is_failed());
  // The cause is kept so it can be compared against both the rendered JSON line and the class byte
  // below.
  const core::reply::BackendFailureCause cause = rows[0]->values[2].second.cause();

  std::vector<std::string> seen;
  options::CallOptions o;
  // Each question event is logged as member@position, with " failed" added for a failed member.
  // The single value event is logged as "row of N", where N is the number of annotations.
  o.observer = [&](const results::observation::RecordObservation& event) {
    if (event.question != nullptr) {
      seen.push_back(*event.member + "@" + std::to_string(event.position) +
                     (event.question->failed ? " failed" : ""));
    } else {
      ASSERT_EQ(event.value_event, results::observation::ValueEvent::Annotated);
      ASSERT_NE(event.annotations, nullptr);
      seen.push_back("row of " + std::to_string(event.annotations->size()));
    }
  };
  auto stop = options::Stop::begin(std::move(o));
  ASSERT_TRUE(stop.has_value());
  // Renders the row at index 0, handing back the same record text that was sent.
  auto row = row_of<std::string>(set, e, *stop, 0, fruit(0), std::move(rows[0]));
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // A failed member still gets its question event in set order, and the row event follows all
  // three member events.
  EXPECT_EQ(seen, (std::vector<std::string>{"a@0", "b@1", "c@2 failed", "row of 3"}));
  EXPECT_EQ(row->record, fruit(0));
  // The failed member is rendered as an object holding the backend kind and the cause's JSON text,
  // while a and b keep plain values.
  EXPECT_EQ(row->json_line.text(),
            R"({"a":true,"b":"m","c":{"failed":{"kind":"backend","cause":")" +
                std::string(core::reply::json_text(cause)) + R"("}}})");
  ASSERT_EQ(row->annotations.size(), 3u);
  EXPECT_EQ(row->annotations[0].kind, annotated::AnnotationKind::Decision);
  // The Yes decision has class byte 0. The failed member's class byte is the numeric value of its
  // cause.
  EXPECT_EQ(row->annotations[0].class_byte, 0);
  EXPECT_EQ(row->annotations[1].kind, annotated::AnnotationKind::Choice);
  EXPECT_EQ(row->annotations[1].label, std::optional<std::string>("m"));
  EXPECT_EQ(row->annotations[2].name, "c");
  EXPECT_EQ(row->annotations[2].kind, annotated::AnnotationKind::Failed);
  EXPECT_EQ(row->annotations[2].class_byte, static_cast<std::uint8_t>(cause));
}

TEST_F(Annotate, EveryMemberFailedIsTheBackendErrorAfterTheMemberEvents) {
  const engine::Engine e = public_engine("/annotate-all-failed");
  // One label of each tag member comes without its probability, which fails
  // the member; a reply whose every answer failed would be refused whole.
  ASSERT_TRUE(fake_->script(
      R"([{"answers":{"q1":{"type":"noul"},"q3":{"type":"noul"},"q5":{"type":"noul"}}}])"));
  const core::question_set::QuestionSet set = set_of(R"({"version":1,"questions":{
      "a":{"tag":"which?","labels":["x","y"],"on":"/color"},
      "b":{"tag":"which?","labels":["p","q"],"on":"/color"},
      "c":{"tag":"which?","labels":["u","v"],"on":"/color"}}})");
  Annotating asker = Annotating::make(e, set);
  Rows rows = run(e, asker, {fruit(0)});
  ASSERT_EQ(rows.size(), 1u);
  // At this stage a record whose members all failed is still a value, with its failures counted.
  // It becomes an error only when row_of renders it.
  ASSERT_TRUE(rows[0].has_value()) << failure(std::move(rows[0].error())).message();
  EXPECT_EQ(rows[0]->failed_questions, 3u);

  std::size_t questions = 0, values = 0;
  options::CallOptions o;
  o.observer = [&](const results::observation::RecordObservation& event) {
    // Counts question events and all other events separately, to show the error comes after the
    // member events with no value event.
    ++(event.question != nullptr ? questions : values);
  };
  auto stop = options::Stop::begin(std::move(o));
  ASSERT_TRUE(stop.has_value());
  auto row = row_of<std::string>(set, e, *stop, 0, fruit(0), std::move(rows[0]));
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind(), error::Kind::Backend);
  // The same error as bulk::invalid_answer.
  EXPECT_EQ(row.error().message(), "a backend question failed in a batch");
  EXPECT_EQ(questions, 3u);
  EXPECT_EQ(values, 0u);
}

TEST_F(Annotate, RepliesFromTwoModelVersionsFailTheRecord) {
  const engine::Engine e = public_engine("/annotate-models");
  // The two scripted replies, one per group request, name different model versions.
  ASSERT_TRUE(fake_->script(R"([{"model":"zil-1.13.0"},{"model":"zil-1.14.0"}])"));
  Annotating asker = Annotating::make(e, set_of(kFruitSet));
  Rows rows = run(e, asker, {fruit(0)});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_FALSE(rows[0].has_value());
  const error::Error err = failure(std::move(rows[0].error()));
  // rfind at position 0 checks that the message starts with this sentence; the rest may vary.
  EXPECT_EQ(err.message().rfind("the replies for one call named different model versions", 0), 0u)
      << err.message();
}

TEST_F(Annotate, ARowWithoutItsRecordIsADefectAfterItsObservations) {
  const engine::Engine e = public_engine("/annotate-no-record");
  const core::question_set::QuestionSet set = set_of(kFruitSet);
  Annotating asker = Annotating::make(e, set);
  Rows rows = run(e, asker, {fruit(0)});
  ASSERT_EQ(rows.size(), 1u);
  auto stop = options::Stop::begin(options::CallOptions{});
  ASSERT_TRUE(stop.has_value());
  // A row handed over with no record is a defect. With no observer on the call, only the error is
  // checked.
  auto row = row_of<std::string>(set, e, *stop, 0, std::nullopt, std::move(rows[0]));
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "defect: a row arrived with no record");
}

TEST(AnnotateFailure, KeepsOwnMissesAndConvertsTheRest) {
  using core::backend_profile::ProfileLimitKind;
  namespace packer = core::pack::packer;
  struct Case {
    std::string_view name;
    Failed failed;
    error::Kind kind;
    std::string_view message;
  };
  // A Miss keeps its own usage error unchanged. A Pack limit becomes a usage message with the
  // limit and the size, here 100 and 120. A cancelled Request becomes a Cancelled error.
  const std::vector<Case> cases = {
      {"own miss", Failed{Failed::Miss{error::Error::usage("the record holds nothing at `/x`")}},
       error::Kind::Usage, "the record holds nothing at `/x`"},
      {"request limit",
       Failed{Failed::Pack{
           packer::PackError::Limit{ProfileLimitKind::RequestBytes, 100, 120, false}}},
       error::Kind::Usage, "the context's request passes its limit of 100 request bytes: 120"},
      {"request failed",
       Failed{Failed::Request{velquorin::engine::error::Cancelled{}, 0, 0}},
       error::Kind::Cancelled, "the call was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const error::Error e = failure(c.failed);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
}


// Whole annotate calls through their row stream.
class AnnotateWith : public Annotate {
 protected:
  // Pulls until the source yields nothing and keeps error rows as entries, so tests can see where
  // a stream stopped.
  template <class T>
  static std::vector<std::expected<T, error::Error>> drain(batch::Source<T>& source) {
    std::vector<std::expected<T, error::Error>> out;
    while (auto next = source.pull()) out.push_back(std::move(*next));
    return out;
  }
};

TEST_F(AnnotateWith, RowsComeInOrderWithOneRequestPerRecordAndGroup) {
  const engine::Engine e = public_engine("/annotate-with-rows");
  // Runs through the public annotate_with stream instead of the asker directly.
  const set::QuestionSet set(set_of(kFruitSet));
  constexpr int kRecords = 4;
  std::vector<std::string> records;
  for (int n = 0; n < kRecords; ++n) records.push_back(fruit(n));
  std::vector<std::string> seen;
  options::CallOptions o;
  o.observer = [&](const results::observation::RecordObservation& event) {
    seen.push_back(std::to_string(event.index) + ":" +
                   (event.question ? *event.member + "@" + std::to_string(event.position)
                                   : std::string("row")));
  };
  auto stream = e.annotate_with(set, batch::Records<std::string>::of(records), std::move(o));
  auto rows = drain(*stream);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRecords));
  for (int n = 0; n < kRecords; ++n) {
    ASSERT_TRUE(rows[n].has_value()) << rows[n].error().message();
    EXPECT_EQ(rows[n]->record, fruit(n));
    // b has no pick from the fake, so it is rendered as null, while a and c render as true.
    EXPECT_EQ(rows[n]->json_line.text(), R"({"a":true,"b":null,"c":true})");
    ASSERT_EQ(rows[n]->annotations.size(), 3u);
    EXPECT_EQ(rows[n]->annotations[1].name, "b");
  }
  ASSERT_NE(stream->facts(), nullptr);
  // Four records with two groups each give 8 requests, matching both the call's facts and the
  // fake's log.
  EXPECT_EQ(stream->facts()->requests_sent, kRecords * 2u);
  EXPECT_EQ(requests().size(), kRecords * 2u);
  for (const Json& r : requests()) {
    EXPECT_EQ(r.member("body")->as_string().find("MARKER"), std::string::npos);
  }
  std::vector<std::string> expected;
  for (int n = 0; n < kRecords; ++n) {
    // Each record's events come in full, member by member and then its row, before the next
    // record's events begin.
    for (std::string_view m : {"a@0", "b@1", "c@2", "row"}) {
      expected.push_back(std::to_string(n) + ":" + std::string(m));
    }
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(AnnotateWith, BorrowedRecordsComeBackAsGiven) {
  const engine::Engine e = public_engine("/annotate-with-borrowed");
  const set::QuestionSet set(set_of(kFruitSet));
  const std::vector<std::string> owned = {fruit(0), fruit(1)};
  std::vector<std::string_view> borrowed(owned.begin(), owned.end());
  auto stream = e.annotate_with(set, batch::Records<std::string_view>::of(borrowed), {});
  auto rows = drain(*stream);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[1].has_value());
  // Equal data pointers show that a row built from string_view input points at the caller's own
  // bytes.
  EXPECT_EQ(rows[1]->record.data(), owned[1].data());
}

TEST_F(AnnotateWith, RefusalsBeforeTheStartComeAtTheFirstPull) {
  const engine::Engine e = public_engine("/annotate-with-refusals");
  struct Case {
    std::string_view name, set;
    std::optional<std::string> context;
    std::optional<core::batch::Setting> batch;
    std::string_view message;  // empty: the call runs
  };
  const std::string_view all_batch =
      R"({"version":1,"batch":"all","questions":{"a":{"decide":"is it red?"}}})";
  // A shared context and a bad set-level batch are both refused. A valid batch on the call
  // overrides the set's invalid one, so that call runs.
  const std::vector<Case> cases = {
      {"context", kFruitSet, std::string("shared"), std::nullopt,
       "annotate does not take a shared context"},
      {"set batch", all_batch, std::nullopt, std::nullopt,
       "`batch` takes max or a whole number of at least 1"},
      {"call batch wins", all_batch, std::nullopt, core::batch::Setting::max(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::CallOptions o;
    o.context = c.context;
    o.batch = c.batch;
    bool read = false;
    auto stream = e.annotate_with(set::QuestionSet(set_of(c.set)),
                                  batch::Records<std::string>([&]() -> std::optional<std::string> {
                                    if (read) return std::nullopt;
                                    read = true;
                                    return fruit(0);
                                  }),
                                  std::move(o));
    auto rows = drain(*stream);
    ASSERT_EQ(rows.size(), 1u);
    if (c.message.empty()) {
      EXPECT_TRUE(rows[0].has_value());
      continue;
    }
    // The refusal arrives as the only row, with no facts, and the record callback is never
    // invoked.
    ASSERT_FALSE(rows[0].has_value());
    EXPECT_EQ(rows[0].error().kind(), error::Kind::Usage);
    EXPECT_EQ(rows[0].error().message(), c.message);
    EXPECT_EQ(stream->facts(), nullptr);
    EXPECT_FALSE(read) << "no record is read before the start";
  }
}

TEST_F(AnnotateWith, AFailedRecordEndsTheStreamWithTheCallsFacts) {
  const engine::Engine e = public_engine("/annotate-with-failed");
  const set::QuestionSet set(set_of(kFruitSet));
  // The middle record has no /size, so its row is an error.
  const std::vector<std::string> records = {fruit(0), R"({"color":"red"})", fruit(2)};
  auto stream = e.annotate_with(set, batch::Records<std::string>::of(records), {});
  auto rows = drain(*stream);
  // The failed record ends the stream, so fruit(2) yields no row, and the error still carries the
  // call's facts.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].has_value());
  ASSERT_FALSE(rows[1].has_value());
  EXPECT_EQ(rows[1].error().message(), "the record holds nothing at `/size`");
  EXPECT_NE(rows[1].error().facts(), nullptr);
}

}  // namespace
}  // namespace velquorin::public_::bulk::annotation
