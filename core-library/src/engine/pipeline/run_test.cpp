/*
 * Tests Run, the pipeline stage that packs the questions of many inputs into requests and hands
 * back one row per input, using in-process fakes. TestAsker turns each Item into asks whose keys
 * are registered with their text, so a row can show which question each slot holds. answer_all
 * stands in for the network by answering every ask of a job. drive_with wires an event channel and
 * a job channel between Run, a pool of worker threads and an Eager host, and counts jobs, wire
 * questions and the most jobs in flight at once. FakeStore and the on-disk store cover recording
 * and replay, while Metered and Slow cover how Run asks its host for input and when a partly
 * filled request leaves.
 */
#include "engine/pipeline/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/question.h"
#include "core/text.h"
#include "engine/store.h"
#include "engine/workers.h"
#include "testing/temp_folder.h"

namespace velquorin::engine::pipeline::run {
namespace {

using core::pack::Ask;
using core::pack::QuestionKey;

// Only builds the keys and the Call; the test workers answer each job themselves, so nothing is
// ever posted to this address.
constexpr std::string_view kUrl = "http://127.0.0.1:1/vantoline";

// An input: its index and the wire questions it asks (equal texts give
// equal keys).
struct Item {
  std::size_t index;
  std::vector<std::string> questions;
};

// One Decide question, built on first use and shared by every ask, so asks differ only in their
// text and key.
std::shared_ptr<const core::question::Question> decide() {
  static const auto q = std::make_shared<const core::question::Question>(
      core::question::Decide{core::text::QuestionText::make("is it?").value(), {}, {}});
  return q;
}

// The wire text of each key the tests have asked, to name answers in rows.
std::string text_of(const QuestionKey& key);

Ask ask_of(const std::string& text);

// Guards the text map, which is written as asks are built and read as rows are built.
std::mutex texts_mutex;
std::map<QuestionKey, std::string>& texts() {
  static std::map<QuestionKey, std::string> m;
  return m;
}

Ask ask_of(const std::string& text) {
  // Made once, so every ask shares the same state and equal question texts always yield equal
  // keys.
  static const core::pack::SharedState state = core::pack::State::make("{\"t\":1}", 7);
  const std::string model = core::pack::model_json("m").value();
  // The key depends only on the URL, the model, the state text and the question text; emplace
  // keeps the first text registered for a key, which is the same text for any repeat.
  QuestionKey key = QuestionKey::of(kUrl, model, state->text(), text);
  {
    std::lock_guard lock(texts_mutex);
    texts().emplace(key, text);
  }
  return Ask{decide(), state, std::make_shared<const std::string>(text), key};
}

// Returns the text in quotes, as rows show it; at() throws for a key that ask_of never made.
std::string text_of(const QuestionKey& key) {
  std::lock_guard lock(texts_mutex);
  return "\"" + texts().at(key) + "\"";
}

// Rows are the answer texts; a miss is a string.
struct TestAsker {
  using Input = Item;
  using Row = std::vector<std::string>;
  using Miss = std::string;

  std::expected<std::vector<Ask>, Miss> asks(const Item& in) {
    // An item with no questions is refused with a Miss, which AnAskerRefusalFailsOnlyItsRow
    // expects to fail only that item's row.
    if (in.questions.empty()) return std::unexpected("no questions");
    std::vector<Ask> out;
    for (const std::string& q : in.questions) out.push_back(ask_of(q));
    return out;
  }
  std::expected<Row, Miss> row(const Item&, std::vector<Answered> answers) {
    Row r;
    // Each row lists, in ask order, the quoted text of the question behind each answer, or
    // "failed" where that ask got none, so tests can check which question each slot carries.
    for (const Answered& a : answers) r.push_back(a.answer ? text_of(a.key) : "failed");
    return r;
  }
  std::size_t record(const Item& in) const { return in.index; }
};

struct FakeFound {
  std::string answer;
  std::string answered_by;
  std::optional<core::result::Usage> tokens;
};

// A store of answers in memory; its row is the answer text by key.
struct FakeStore {
  using Found = FakeFound;
  struct Row {
    QuestionKey key;
    std::string answer;
  };
  // A written row keeps only the key and the answer; every other field Run passes is ignored.
  static Row row(const QuestionKey& key, const std::string&, const std::string&,
                 const core::pack::SharedState&, const std::string&, const std::string& answer,
                 const std::string&, const std::optional<Tokens>&, std::uint64_t,
                 std::string_view) {
    return Row{key, answer};
  }

  // 2 is the default here; tests set 1 for record only, where nothing is looked up, and 0 for
  // replay only, where a miss fails its row.
  std::uint8_t mode_ = 2;
  // Shared, so that copies of a FakeStore, such as the one each drive call takes by value, read
  // and write the same answers; this is how a later run sees what an earlier one wrote.
  std::shared_ptr<std::map<QuestionKey, std::string>> answers =
      std::make_shared<std::map<QuestionKey, std::string>>();
  // Counts lookup calls, shared across copies like the answers.
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

  std::uint8_t mode() const { return mode_; }
  // Answers the keys in order, one result per key: a hit carries the stored text with a fixed
  // model name and usage, and a miss is nullopt.
  std::expected<std::vector<std::optional<Found>>, error::Error> lookup(
      const std::vector<QuestionKey>& keys, const Cancel&) {
    ++*lookups;
    std::vector<std::optional<Found>> out;
    for (const QuestionKey& k : keys) {
      auto it = answers->find(k);
      if (it == answers->end()) {
        out.push_back(std::nullopt);
      } else {
        out.push_back(Found{it->second, "m-1", core::result::Usage{3, 1}});
      }
    }
    return out;
  }
  std::expected<void, error::Error> write(std::vector<Row> rows, const Cancel&) {
    // A later write for the same key replaces the stored answer.
    for (Row& r : rows) (*answers)[r.key] = r.answer;
    return {};
  }
};

struct FakeUsage {
  // Counts the cache answers Run reports; the store tests expect one for each input served from a
  // store.
  std::atomic<int> cache_answers = 0;
  void cache_answer() { ++cache_answers; }
  void answered_by(const core::text::ModelName&) {}
};

// What the workers do with one job; the default answers each question
// with "true" for the first wire question text.
using Answerer = std::function<send::Done(send::Job)>;

// Answers every ask of a job with the same JSON answer, a fixed model and fixed usage, so a reply
// always has exactly as many answers as asks; the last Done fields give no attempts, a sent count
// of 1 and a time of 0.
send::Done answer_all(send::Job job) {
  core::pack::split::Split split;
  split.model = "m-1";
  split.usage = core::pack::Tokens{10, 3};
  for (std::size_t i = 0; i < job.asks.size(); ++i) {
    split.answers.emplace_back(R"({"type":"noul","noul":0.7})");
  }
  return send::Done{std::move(split), std::move(job.asks), nullptr, 1, 0};
}

using Ev = Event<Item, std::string>;
using Rows = std::vector<std::expected<TestAsker::Row, Failed<std::string>>>;

// What one drive returns: the rows in delivery order, the jobs the workers took, the questions
// those jobs carried and the peak number of jobs being answered at once.
struct Outcome {
  Rows rows;
  int jobs = 0;
  int wire_questions = 0;
  int most_in_flight = 0;
};

// Drives one run over `inputs` with `width` worker threads.
template <class S>
Outcome drive_with(std::vector<Item> inputs, std::size_t width, std::size_t batch,
                   std::optional<S> store, Answerer answerer = answer_all,
                   const Cancel& stop = Cancel(), FakeUsage* usage_out = nullptr,
                   bool stop_after_first = false) {
  // Run sends jobs out on one channel and gets Done events and host input back on the other; each
  // worker holds its own clone of the event sender.
  auto [events_tx, events_rx] = fork_safe::channel<Ev>();
  auto [jobs_tx, jobs_rx] = fork_safe::channel<send::Job>();
  std::atomic<int> jobs = 0, wire = 0, now = 0, most = 0;
  workers::Joined joined;
  for (std::size_t w = 0; w < width; ++w) {
    joined.push(workers::spawn([&, tx = events_tx.clone()] {
      while (auto job = jobs_rx.recv()) {
        // now counts the jobs being answered; the loop raises most to it without losing a larger
        // value another worker set, because a failed compare_exchange_weak reloads seen and the
        // loop stops once in <= seen.
        const int in = ++now;
        int seen = most.load();
        while (in > seen && !most.compare_exchange_weak(seen, in)) {
        }
        ++jobs;
        wire += static_cast<int>(job->asks.size());
        send::Done done = answerer(std::move(*job));
        --now;
        (void)tx.send(Ev{typename Ev::Done{std::move(done)}});
      }
    }));
  }
  FakeUsage usage;
  TestAsker asker;
  const core::pack::packer::Limits limits{.batch = batch};
  // The 50 ms matches the wait that APausedInputSendsThePartlyFilledRequestAfterTheLinger expects
  // before a partly filled request leaves; the row window is max_rows_of(width, batch).
  Run<TestAsker, S, FakeUsage> run(
      asker, Call{std::string(kUrl), "m"}, std::move(store),
      Packer(limits, core::pack::model_json("m").value()),
      RunLimits{std::chrono::milliseconds(50), max_rows_of(width, batch), width}, usage, true);
  Outcome out;
  // The callback checks that each row's number equals the count delivered so far, so rows arrive
  // once each and in input order; returning stop_after_first as true tells the run to deliver no
  // more rows.
  Eager<Item, TestAsker::Row, std::string> host(
      Port<Item, std::string>(std::move(events_tx)), std::move(inputs),
      [&](std::size_t n, std::expected<TestAsker::Row, Failed<std::string>> r) {
        EXPECT_EQ(n, out.rows.size());
        out.rows.push_back(std::move(r));
        return stop_after_first;
      });
  run.drive(host, events_rx, jobs_tx, stop);
  { auto drop = std::move(jobs_tx); }
  joined.join();
  out.jobs = jobs;
  out.wire_questions = wire;
  out.most_in_flight = most;
  // Copied out because the run's FakeUsage is local to this call.
  if (usage_out) usage_out->cache_answers = usage.cache_answers.load();
  return out;
}

Outcome drive(std::vector<Item> inputs, std::size_t width, std::size_t batch,
              std::optional<FakeStore> store, Answerer answerer = answer_all,
              const Cancel& stop = Cancel(), FakeUsage* usage_out = nullptr,
              bool stop_after_first = false) {
  return drive_with<FakeStore>(std::move(inputs), width, batch, std::move(store),
                               std::move(answerer), stop, usage_out, stop_after_first);
}

// Builds n inputs with one question each, q0, q1 and so on, all different, so no two share a key.
std::vector<Item> distinct(std::size_t n) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < n; ++i) {
    // Appended: GCC 12 at -O3 reports a false -Wrestrict overlap otherwise.
    std::string text = "q";
    text += std::to_string(i);
    items.push_back(Item{i, {std::move(text)}});
  }
  return items;
}

TEST(Run, RowsComeInInputOrderWithinTheWidth) {
  // With width 4 the workers never answer more than 4 jobs at once, yet rows still come back in
  // input order and each of the 1000 questions goes out exactly once.
  Outcome out = drive(distinct(1000), 4, 8, std::nullopt);
  ASSERT_EQ(out.rows.size(), 1000u);
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    ASSERT_TRUE(out.rows[i].has_value()) << i;
    EXPECT_EQ((*out.rows[i])[0], "\"q" + std::to_string(i) + "\"");
  }
  EXPECT_LE(out.most_in_flight, 4);
  EXPECT_EQ(out.wire_questions, 1000);
}

TEST(Run, EqualQuestionsArePackedOnce) {
  // Three asks with the first and third equal, and a second record with the
  // same question while the first is pending.
  std::vector<Item> items{{0, {"a", "b", "a"}}, {1, {"a"}}};
  Outcome out = drive(items, 1, 8, std::nullopt);
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(*out.rows[0], (TestAsker::Row{"\"a\"", "\"b\"", "\"a\""}));
  EXPECT_EQ(*out.rows[1], (TestAsker::Row{"\"a\""}));
  // Only a and b go on the wire: the repeat inside the first item and the second item's a both
  // reuse the one pending ask.
  EXPECT_EQ(out.wire_questions, 2);
}

TEST(Run, AnEmptyInputEndsWithoutARow) {
  Outcome out = drive({}, 2, 4, std::nullopt);
  EXPECT_TRUE(out.rows.empty());
  EXPECT_EQ(out.jobs, 0);
}

TEST(Run, AStoreAnswersWithoutRequestsAndCountsCacheAnswers) {
  FakeStore store;
  // store is passed by value, but its answer map is shared, so this run's writes serve the next
  // run.
  Outcome first = drive(distinct(20), 2, 4, store);
  EXPECT_EQ(first.wire_questions, 20);
  FakeUsage usage;
  Outcome second = drive(distinct(20), 2, 4, store, answer_all, Cancel(), &usage);
  // Every answer came from the store, so no job was sent and Run reported 20 cache answers.
  EXPECT_EQ(second.jobs, 0);
  ASSERT_EQ(second.rows.size(), 20u);
  EXPECT_EQ((*second.rows[7])[0], "\"q7\"");
  EXPECT_EQ(usage.cache_answers.load(), 20);
  // Record only: nothing is looked up, everything is sent again.
  store.mode_ = 1;
  Outcome third = drive(distinct(20), 2, 4, store);
  EXPECT_EQ(third.wire_questions, 20);
}

TEST(Run, TheAnswerStoreAnswersALaterRun) {
  test::TempFolder temp;
  const auto folder = temp / "cache";
  // Every open uses the same folder, so a later run finds what earlier runs recorded.
  auto open = [&](store::Mode mode) {
    auto opened = store::Store::open(folder, mode, true);
    EXPECT_TRUE(opened);
    return std::optional<store::Store>(std::move(*opened));
  };
  Outcome first = drive_with(distinct(30), 2, 4, open(store::Mode::RecordAndReplay));
  EXPECT_EQ(first.wire_questions, 30);
  FakeUsage usage;
  Outcome second = drive_with(distinct(31), 2, 4, open(store::Mode::RecordAndReplay),
                              answer_all, Cancel(), &usage);
  // q0 to q29 come from the store; only q30 is sent.
  EXPECT_EQ(second.wire_questions, 1);
  ASSERT_EQ(second.rows.size(), 31u);
  EXPECT_EQ((*second.rows[29])[0], "\"q29\"");
  EXPECT_EQ(usage.cache_answers.load(), 30);
  // Replay only: the two runs before recorded q0 to q30 but never q31, so only row 31 fails and
  // nothing is sent.
  Outcome replay = drive_with(distinct(32), 1, 4, open(store::Mode::ReplayOnly));
  EXPECT_EQ(replay.jobs, 0);
  ASSERT_EQ(replay.rows.size(), 32u);
  EXPECT_TRUE(replay.rows[30].has_value());
  ASSERT_FALSE(replay.rows[31].has_value());
}

TEST(Run, ReplayOnlyFailsTheRowsWithoutAnAnswer) {
  FakeStore store;
  (void)drive(distinct(2), 1, 4, store);
  // After q0 and q1 are recorded, mode 0 replays only; q2 has no stored answer and is not sent.
  store.mode_ = 0;
  Outcome out = drive(distinct(3), 1, 4, store);
  EXPECT_EQ(out.jobs, 0);
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_TRUE(out.rows[0].has_value());
  EXPECT_TRUE(out.rows[1].has_value());
  ASSERT_FALSE(out.rows[2].has_value());
  // Row 2 fails as a Request failure of kind ReplayMissing whose first field is 2.
  const auto* request = std::get_if<Failed<std::string>::Request>(&out.rows[2].error().value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->error.kind(), error::Error::Kind::ReplayMissing);
  EXPECT_EQ(request->first, 2u);
}

TEST(Run, AWrongNumberOfAnswersFailsOnlyItsRows) {
  // One record per request (batch 1); the reply for "bad" answers twice.
  Answerer answerer = [](send::Job job) {
    send::Done done = answer_all(job);
    // One extra answer makes the reply for "bad" carry two answers for its one question.
    if (*job.asks[0].first.text == "bad") done.result->answers.emplace_back(R"({"type":"noul","noul":0.7})");
    return done;
  };
  std::vector<Item> items{{0, {"ok0"}}, {1, {"bad"}}, {2, {"ok2"}}};
  Outcome out = drive(items, 1, 1, std::nullopt, answerer);
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_TRUE(out.rows[0].has_value());
  ASSERT_FALSE(out.rows[1].has_value());
  const auto* request = std::get_if<Failed<std::string>::Request>(&out.rows[1].error().value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->error, error::Error(error::Defect{"a reply answered the wrong number of questions"}));
  EXPECT_TRUE(out.rows[2].has_value());
}

TEST(Run, AFailedRequestEndsTheRunWithARunRow) {
  Answerer answerer = [](send::Job job) {
    if (*job.asks[0].first.text == "q3") {
      // A 503 for the request that carries q3; every other job is answered.
      return send::Done{std::unexpected(error::Error(error::Status{503})), std::move(job.asks),
                        nullptr, 1, 0};
    }
    return answer_all(std::move(job));
  };
  Outcome out = drive(distinct(50), 1, 1, std::nullopt, answerer);
  // Rows 0 to 2, the failed row 3 and a final run row make at least five.
  ASSERT_GE(out.rows.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(out.rows[i].has_value());
  ASSERT_FALSE(out.rows[3].has_value());
  EXPECT_TRUE(std::holds_alternative<Failed<std::string>::Request>(out.rows[3].error().value));
  ASSERT_FALSE(out.rows.back().has_value());
  // After the request failure the run ends with a Run failure of the 503's Status kind, so not all
  // 50 inputs are sent.
  const auto* last = std::get_if<Failed<std::string>::Run>(&out.rows.back().error().value);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->error.kind(), error::Error::Kind::Status);
  EXPECT_LT(out.jobs, 50);
}

TEST(Run, ACancelStopsSendingAndEndsWithTheCancellation) {
  Cancel stop;
  std::atomic<int> sent = 0;
  Answerer answerer = [&](send::Job job) {
    // The fifth job to reach a worker fires the stop.
    if (++sent == 5) stop.stop();
    return answer_all(std::move(job));
  };
  Outcome out = drive(distinct(1000), 2, 1, std::nullopt, answerer, stop);
  // With width 2 and batch 1 only a few jobs leave after the stop; the run then ends with a
  // Cancelled run row, and every row before it succeeded.
  EXPECT_LT(out.jobs, 20);
  ASSERT_FALSE(out.rows.empty());
  ASSERT_FALSE(out.rows.back().has_value());
  const auto* last = std::get_if<Failed<std::string>::Run>(&out.rows.back().error().value);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->error.kind(), error::Error::Kind::Cancelled);
  for (std::size_t i = 0; i + 1 < out.rows.size(); ++i) EXPECT_TRUE(out.rows[i].has_value());
}

TEST(Run, AHostThatStopsGetsNoMoreRows) {
  // The host's callback returns true after its first row, so exactly one row is delivered.
  Outcome out = drive(distinct(10), 1, 1, std::nullopt, answer_all, Cancel(), nullptr, true);
  EXPECT_EQ(out.rows.size(), 1u);
}

TEST(Run, AnAskerRefusalFailsOnlyItsRow) {
  std::vector<Item> items{{0, {"a"}}, {1, {}}, {2, {"c"}}};
  // Item 1 has no questions, so TestAsker refuses it; its row fails with the Miss text, and the
  // rows on either side still succeed.
  Outcome out = drive(items, 1, 4, std::nullopt);
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_TRUE(out.rows[0].has_value());
  ASSERT_FALSE(out.rows[1].has_value());
  const auto* miss = std::get_if<Failed<std::string>::Miss>(&out.rows[1].error().value);
  ASSERT_NE(miss, nullptr);
  EXPECT_EQ(miss->value, "no questions");
  EXPECT_TRUE(out.rows[2].has_value());
}

// A host over distinct inputs that answers each request for input with at
// most `most` of the room asked for, checking that the room is exactly what
// the window has free; rows are held until the run flushes them.
struct Metered {
  Port<Item, std::string> port;
  std::size_t count;
  std::size_t most;
  std::size_t window;
  std::size_t next = 0;
  std::vector<std::size_t> rooms = {};
  Rows held = {};
  Rows rows = {};
  // Flushes that carried rows.
  int flushes = 0;

  bool ask(std::size_t room) {
    rooms.push_back(room);
    // The room offered must equal the window less the inputs given but not yet returned as rows,
    // held or flushed: with next at 10, 4 rows flushed and 2 held, 4 inputs are outstanding, so
    // room must be window - 4.
    EXPECT_EQ(next - rows.size() - held.size() + room, window) << "asked at input " << next;
    // Once every input has been given, each further request gets End; like the send below, it
    // returns true only when the send fails.
    if (next >= count) return !port.send(Ev{typename Ev::End{}});
    Inputs<Item, std::string> inputs;
    // Gives at most min(room, most) inputs and never goes past count.
    for (std::size_t i = 0; i < std::min(room, most) && next < count; ++i, ++next) {
      inputs.items.push_back(Item{next, {"q" + std::to_string(next)}});
    }
    return !port.send(Ev{std::move(inputs)});
  }
  bool row(std::size_t n, std::expected<TestAsker::Row, Failed<std::string>> r) {
    // The number check counts held rows too, so order is checked across flushes.
    EXPECT_EQ(n, rows.size() + held.size());
    held.push_back(std::move(r));
    return false;
  }
  bool flush() {
    // Counts only flushes that moved rows, so the test can see that rows travel in groups.
    if (!held.empty()) ++flushes;
    for (auto& r : held) rows.push_back(std::move(r));
    held.clear();
    return false;
  }
};

TEST(Run, RequestsForInputNameTheWindowsFreeRoom) {
  struct Case {
    std::string_view name;
    std::size_t most;
  };
  // One host fills all the room it is asked for, and the other gives a single input per request.
  const Case cases[] = {{"the host gives all it is asked for", 1000}, {"one at a time", 1}};
  constexpr std::size_t kWidth = 2, kBatch = 4, kCount = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [events_tx, events_rx] = fork_safe::channel<Ev>();
    auto [jobs_tx, jobs_rx] = fork_safe::channel<send::Job>();
    workers::Joined joined;
    for (std::size_t w = 0; w < kWidth; ++w) {
      joined.push(workers::spawn([&, tx = events_tx.clone()] {
        while (auto job = jobs_rx.recv()) {
          (void)tx.send(Ev{typename Ev::Done{answer_all(std::move(*job))}});
        }
      }));
    }
    FakeUsage usage;
    TestAsker asker;
    // The same window that Metered's room check compares against.
    const std::size_t window = max_rows_of(kWidth, kBatch);
    run::Run<TestAsker, FakeStore, FakeUsage> run(
        asker, Call{std::string(kUrl), "m"}, std::nullopt,
        Packer(core::pack::packer::Limits{.batch = kBatch}, core::pack::model_json("m").value()),
        RunLimits{std::chrono::milliseconds(50), window, kWidth}, usage, false);
    Metered host{Port<Item, std::string>(std::move(events_tx)), kCount, c.most, window};
    run.drive(host, events_rx, jobs_tx, Cancel());
    { auto drop = std::move(jobs_tx); }
    joined.join();
    EXPECT_TRUE(host.held.empty()) << "every row was flushed before the run ended";
    ASSERT_EQ(host.rows.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(host.rows[i].has_value()) << i;
      EXPECT_EQ((*host.rows[i])[0], "\"q" + std::to_string(i) + "\"");
    }
    ASSERT_FALSE(host.rooms.empty());
    // The first request, made with nothing outstanding, offers the whole window.
    EXPECT_EQ(host.rooms.front(), window);
    EXPECT_LT(host.flushes, static_cast<int>(kCount)) << "rows travel in batches";
  }
}

// A partly filled request leaves once the input has paused for the linger.
TEST(Run, APausedInputSendsThePartlyFilledRequestAfterTheLinger) {
  auto [events_tx, events_rx] = fork_safe::channel<Ev>();
  auto [jobs_tx, jobs_rx] = fork_safe::channel<send::Job>();
  FakeUsage usage;
  TestAsker asker;
  // Batch 100 with a single question leaves the request far from full, so only the linger can send
  // it.
  run::Run<TestAsker, FakeStore, FakeUsage> run(
      asker, Call{std::string(kUrl), "m"}, std::nullopt,
      Packer(core::pack::packer::Limits{.batch = 100}, core::pack::model_json("m").value()),
      RunLimits{std::chrono::milliseconds(50), 1000, 1}, usage, false);
  // A host that gives one input, then none until the job has been seen.
  struct Slow {
    Port<Item, std::string> port;
    int asked = 0;
    std::chrono::steady_clock::time_point first = {};
    std::vector<TestAsker::Row> rows = {};
    bool ask(std::size_t) {
      if (++asked == 1) {
        // The time of the first input starts the wait the test measures.
        first = std::chrono::steady_clock::now();
        return !port.send(Ev{Inputs<Item, std::string>{{Item{0, {"x"}}}, std::nullopt}});
      }
      return true;  // the end comes later, from the worker
    }
    bool row(std::size_t, std::expected<TestAsker::Row, Failed<std::string>> r) {
      rows.push_back(*r);
      return false;
    }
  } host{Port<Item, std::string>(events_tx.clone())};
  std::chrono::steady_clock::time_point job_seen;
  // Waits for the one job, notes when it arrived, answers it and then ends the input so the run
  // can finish.
  std::thread worker([&, tx = events_tx.clone()] {
    auto job = jobs_rx.recv();
    job_seen = std::chrono::steady_clock::now();
    (void)tx.send(Ev{typename Ev::Done{answer_all(std::move(*job))}});
    (void)tx.send(Ev{typename Ev::End{}});
  });
  { auto drop = std::move(events_tx); }
  run.drive(host, events_rx, jobs_tx, Cancel());
  worker.join();
  ASSERT_EQ(host.rows.size(), 1u);
  // The gap between giving the input and the job arriving must be at least the 50 ms linger, with
  // 5 s as a loose upper bound.
  const auto waited = job_seen - host.first;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velquorin::engine::pipeline::run
