// Many-record calls through their row streams against the fake backend:
// rows in input order over ten thousand records (a thousand under
// ThreadSanitizer) with every answer stored, how far a lazy input is read
// ahead, the record limit, one record at a time, a stream dropped early,
// faults raised after the join, and calls that fail before they start.
#include "public/many.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batch.h"
#include "core/digest.h"
#include "core/json.h"
#include "engine/process.h"
#include "public/engine.h"
#include "public/pull.h"
#include "public/set.h"
#include "testing/child.h"
#include "testing/fake_backend.h"
#include "testing/planned_backend.h"
#include "testing/temp_folder.h"
#include "testing/sanitizers.h"
#include "testing/watchdog.h"

namespace velquorin::public_ {
namespace {

namespace facade = velquorin::engine::facade;
using core::json::Json;
using velquorin::test::FakeBackend;
using velquorin::test::with_watchdog;

// Parses a question from JSON text; a parse failure is recorded as a non-fatal test failure that
// quotes the text.
question::Question question_from(std::string_view json) {
  auto q = question::Question::from_json(json);
  EXPECT_TRUE(q.has_value()) << json;
  return std::move(*q);
}

// Everything a stream gave until its end.
template <class T>
struct Drained {
  // Rows in the order the stream gave them, up to any failure.
  std::vector<T> rows;
  // The error that ended the stream, if it ended with one; empty when the stream simply ran out.
  std::optional<error::Error> failure;
};

// Pulls until the source gives no result. An error result is kept as the failure and stops the
// loop, after checking that one more pull gives nothing, so rows pulled before the error stay in
// rows.
template <class T>
Drained<T> drain(batch::Source<T>& source) {
  Drained<T> out;
  while (auto pulled = source.pull()) {
    if (!*pulled) {
      out.failure = std::move(pulled->error());
      EXPECT_FALSE(source.pull().has_value()) << "a failure is the stream's last result";
      break;
    }
    out.rows.push_back(std::move(**pulled));
  }
  return out;
}

// A lazy record source that counts what it gave.
struct Counter {
  // How many records the source has handed out so far. It is atomic because the test reads it
  // while the run may still be reading records.
  std::atomic<std::size_t> taken{0};
};

// A source of n records where record i is text(i). Once taken reaches n it returns nothing and
// leaves taken unchanged. For example, with n = 3 the texts for 0, 1 and 2 are given, and taken
// stays at 3 however often the source is asked again; the record-limit test relies on this.
batch::Records<std::string> counted(std::size_t n, std::shared_ptr<Counter> counter,
                                    std::function<std::string(std::size_t)> text) {
  return batch::Records<std::string>(
      [n, counter = std::move(counter), text = std::move(text)]() -> std::optional<std::string> {
        const std::size_t at = counter->taken.load();
        if (at >= n) return std::nullopt;
        counter->taken.store(at + 1);
        return text(at);
      });
}

// For example, 3 gives "record 3 odd". The decide tests expect even records to come back Yes and
// odd ones No.
std::string parity_record(std::size_t i) {
  return "record " + std::to_string(i) + (i % 2 == 0 ? " even" : " odd");
}

// Tests on top of the planned backend, whose settings(), fake_ and requests() come from the base
// class. Each test builds its engine at its own address path, so requests and logs from one test
// do not mix with another's.
class ManyRecords : public velquorin::test::PlannedBackend {
 protected:
  // A public engine at its own address path.
  static engine::Engine engine(std::string_view path, facade::Storage storage = {},
                               std::optional<std::uint64_t> record_limit = std::nullopt,
                               std::optional<std::uint8_t> throttle = std::nullopt) {
    // The throttle is set after the base settings are built, so it overrides whatever they hold;
    // nullopt leaves it unset.
    facade::Settings s = settings(path, std::move(storage));
    s.throttle = throttle;
    // Only the record limit is passed among the optional arguments; the rest stay empty.
    auto built = engine::Engine::from_settings(std::move(s), std::nullopt, record_limit,
                                               std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return std::move(*built);
  }

  static facade::Storage cache(const velquorin::test::TempFolder& home) {
    // The write and read folders are the same, so a second call reads what the first one stored.
    return facade::Storage{.write = home.path() / "cache",
                           .read = home.path() / "cache",
                           .no_replay = false,
                           .private_check = false};
  }

  // Fixed context text. The details test searches each document for its SHA-256 digest, and equal
  // context is needed for a repeated call to match stored answers.
  static options::CallOptions with_context() {
    options::CallOptions o;
    o.context = "A list of numbered records.";
    return o;
  }

};

// A tenth as many under ThreadSanitizer, which would take minutes over all.
constexpr std::size_t kMany = velquorin::test::kThreadSanitizer ? 1'000 : 10'000;

TEST_F(ManyRecords, DecideAndFilterOverManyRecordsInOrderStoredOnce) {
  with_watchdog(
      [&] {
        // The table gives odd records a yes probability of 0.2; the checks below expect even
        // records to come back Yes at 0.75.
        ASSERT_TRUE(fake_->table(R"({"yes":{"odd":0.2}})").has_value());
        velquorin::test::TempFolder home;
        // The cache folder lives only as long as home, which is the whole test body.
        const engine::Engine e = engine("/many-decide", cache(home));
        const question::Question q = question_from(R"({"decide":"is it even?"})");
        std::vector<std::string> records;
        for (std::size_t i = 0; i < kMany; ++i) records.push_back(parity_record(i));

        // The first pass reaches the backend for every record and stores each answer.
        auto first = e.decide_many_with(q, batch::Records<std::string>::of(records), with_context());
        Drained<results::Row<std::string, results::Answer>> rows = drain(*first);
        ASSERT_FALSE(rows.failure) << rows.failure->message();
        ASSERT_EQ(rows.rows.size(), kMany);
        for (std::size_t i = 0; i < kMany; ++i) {
          ASSERT_EQ(rows.rows[i].record, records[i]);
          EXPECT_EQ(rows.rows[i].value.decision,
                    i % 2 == 0 ? core::answer::Decision::Yes : core::answer::Decision::No);
          // For example, record 4 gives Yes at 0.75 and record 5 gives No at 0.2.
          EXPECT_DOUBLE_EQ(rows.rows[i].value.probability, i % 2 == 0 ? 0.75 : 0.2);
        }
        ASSERT_NE(first->facts(), nullptr);
        EXPECT_EQ(first->facts()->records, kMany);
        EXPECT_GT(first->facts()->requests_sent, 0u);
        // The backend's own count of requests must agree with what the stream's facts report.
        const std::size_t sent = requests().size();
        EXPECT_EQ(first->facts()->requests_sent, sent);

        // Every answer was stored: the same call again, and the filter over
        // the same question, send nothing.
        auto again = e.decide_many_with(q, batch::Records<std::string>::of(records), with_context());
        // The same question, records and context as before, so every answer comes from the cache.
        auto second = drain(*again);
        ASSERT_FALSE(second.failure) << second.failure->message();
        ASSERT_EQ(second.rows.size(), kMany);
        // Every record was answered from storage, and no request was sent.
        EXPECT_EQ(again->facts()->cache_answers, kMany);
        EXPECT_EQ(again->facts()->requests_sent, 0u);

        // The filter keeps only the records decided Yes, here the even ones, in input order.
        auto filtered = e.filter_with(q, batch::Records<std::string>::of(records), with_context());
        auto kept = drain(*filtered);
        ASSERT_FALSE(kept.failure) << kept.failure->message();
        ASSERT_EQ(kept.rows.size(), kMany / 2);
        // Kept row i is input record 2i; for example, kept row 1 is record 2.
        for (std::size_t i = 0; i < kept.rows.size(); ++i) ASSERT_EQ(kept.rows[i], records[2 * i]);
        EXPECT_EQ(filtered->facts()->records, kMany) << "a record without a row still finished";
        // The backend saw no new request after the first pass.
        EXPECT_EQ(requests().size(), sent);
      },
      std::chrono::seconds(90));
}

// A record whose every member failed ends an annotate stream, unless the
// caller asked for such records to be handed on: then that record comes
// with its failed answer and the records after it are still answered. (One
// label of the tag member fails; a reply whose every answer failed would be
// refused whole, a failure of the record rather than of its members.)
TEST_F(ManyRecords, AnnotateHandsOnARecordWhoseEveryMemberFailedOnlyWhenAsked) {
  with_watchdog(
      [&] {
        // The fake fails the answer for the broken record, index 1, as the checks below expect.
        ASSERT_TRUE(fake_->table(R"({"fail_records":["broken"]})").has_value());
        const engine::Engine e = engine("/many-annotate-kept");
        // A set with a single tag question named "size"; the two value() calls unwrap the
        // builder's results and assume they succeed.
        const auto set = set::QuestionSetBuilder()
                             .question("size", question_from(R"({"tag":"which?","labels":["s","m"]})"))
                             .value()
                             .build()
                             .value();
        const std::vector<std::string> records = {"a small one", "a broken one", "a medium one"};
        // Each engine call is run twice: first with the default, then asking for failed records to
        // be kept.
        for (const bool keep : {false, true}) {
          SCOPED_TRACE(keep ? "kept" : "by default");
          options::CallOptions o;
          o.keep_failed_records = keep;
          auto stream = e.annotate_with(set, batch::Records<std::string>::of(records), std::move(o));
          auto got = drain(*stream);
          if (!keep) {
            ASSERT_TRUE(got.failure);
            // By default the failed record ends the stream. Only the record before it was handed
            // out as a row.
            EXPECT_EQ(got.failure->message(), "a backend question failed in a batch");
            EXPECT_EQ(got.rows.size(), 1u);
            continue;
          }
          ASSERT_FALSE(got.failure) << got.failure->message();
          ASSERT_EQ(got.rows.size(), 3u);
          for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(got.rows[i].record, records[i]);
            ASSERT_EQ(got.rows[i].annotations.size(), 1u);
            // Only record 1 carries a Failed annotation; the records on either side of it are
            // answered normally.
            EXPECT_EQ(got.rows[i].annotations[0].kind == annotated::AnnotationKind::Failed, i == 1) << i;
          }
          // The failed record's JSON line still has its "size" member, and that member holds a
          // "failed" entry.
          const Json written = Json::parse(got.rows[1].json_line.text()).value();
          ASSERT_NE(written.member("size"), nullptr);
          EXPECT_NE(written.member("size")->member("failed"), nullptr);
          EXPECT_NE(stream->facts(), nullptr);
        }
      },
      std::chrono::seconds(60));
}

TEST_F(ManyRecords, DetailsOverManyRecordsCarryTheContextDigest) {
  with_watchdog(
      [&] {
        velquorin::test::TempFolder home;
        const engine::Engine e = engine("/many-details", cache(home));
        const question::Question q = question_from(R"({"score":"how big?","levels":["low","high"]})");
        std::vector<std::string> records;
        for (std::size_t i = 0; i < kMany; ++i) records.push_back(parity_record(i));
        // The digest of the same context text that every call below passes in.
        const std::string digest = core::digest::bytes_sha256(*with_context().context);

        auto first = e.details_many_with(q, batch::Records<std::string>::of(records), with_context());
        auto rows = drain(*first);
        ASSERT_FALSE(rows.failure) << rows.failure->message();
        ASSERT_EQ(rows.rows.size(), kMany);
        for (std::size_t i = 0; i < kMany; ++i) {
          ASSERT_EQ(rows.rows[i].record, records[i]);
          // Each document names both the context digest and its own record, so a row cannot have
          // come from another record.
          ASSERT_NE(rows.rows[i].value.document.find(digest), std::string::npos) << i;
          ASSERT_NE(rows.rows[i].value.document.find(records[i]), std::string::npos) << i;
        }
        const std::size_t sent = requests().size();
        EXPECT_GT(sent, 0u);

        auto again = e.details_many_with(q, batch::Records<std::string>::of(records), with_context());
        auto second = drain(*again);
        ASSERT_FALSE(second.failure) << second.failure->message();
        ASSERT_EQ(second.rows.size(), kMany);
        // On the repeated call the last row is marked as read from storage, and no new requests
        // were sent.
        EXPECT_TRUE(second.rows.back().value.cached);
        EXPECT_EQ(requests().size(), sent);
      },
      std::chrono::seconds(90));
}

TEST_F(ManyRecords, ALazyInputIsReadNoFurtherAheadThanTheRunsWindow) {
  // Both forms of source: one record per call, and up to the run's free
  // room per call.
  for (const bool batched : {false, true}) {
    // The batched form asks for n records at a time and fills out; the other form gives one record
    // per call.
    SCOPED_TRACE(batched ? "batched" : "one record per call");
    // The width is fixed once per process: a child of its own.
    const int code = velquorin::test::run_in_child(
        [&]() -> int {
          // A throttle of 2 with batches of 8 below allows (2 + 1) * 8 = 24 records in flight
          // ahead of the caller.
          const engine::Engine e = engine("/many-window", {}, std::nullopt, 2);
          const question::Question q = question_from(R"({"decide":"is it even?"})");
          // taken counts records read, handed counts rows the caller pulled, worst is the largest
          // gap between the two, and most_asked is the largest n the batched source was asked for.
          std::size_t taken = 0;
          std::size_t handed = 0;
          std::size_t worst = 0;
          std::size_t most_asked = 0;
          // Reads up to 400 records. For example, after 20 are read and 3 handed out, the gap is
          // 17.
          auto one = [&]() -> std::optional<std::string> {
            if (taken >= 400) return std::nullopt;
            ++taken;
            worst = std::max(worst, taken - handed);
            return parity_record(taken - 1);
          };
          auto records =
              batched ? batch::Records<std::string>::batched(
                            [&](std::size_t n, std::vector<std::string>& out) {
                              most_asked = std::max(most_asked, n);
                              for (std::size_t i = 0; i < n; ++i) {
                                auto item = one();
                                if (!item) return false;
                                out.push_back(std::move(*item));
                              }
                              return true;
                            })
                    : batch::Records<std::string>(one);
          options::CallOptions o = with_context();
          o.batch = core::batch::Setting::of_count(8);
          auto stream = e.decide_many_with(q, std::move(records), std::move(o));
          while (auto pulled = stream->pull()) {
            CHILD_CHECK(pulled->has_value());
            // Rows arrive in input order even though records are read ahead.
            CHILD_CHECK((**pulled).record == parity_record(handed));
            ++handed;
          }
          CHILD_CHECK(handed == 400);
          // The bound is 24: throttle 2 plus one, times batch size 8.
          CHILD_CHECK(worst <= (2 + 1) * 8);
          // The window was used, not just one batch at a time.
          CHILD_CHECK(worst > 8);
          // Records cross in batches, never more than the window holds.
          if (batched) CHILD_CHECK(most_asked > 1 && most_asked <= (2 + 1) * 8);
          return 0;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(code, 0);
  }
}

TEST_F(ManyRecords, ARecordLimitOfThreeOverFive) {
  with_watchdog([&] {
    // records is the input size, rows the rows expected, taken the records read, and fails whether
    // the call ends in a usage failure.
    struct Case {
      std::string_view name;
      std::size_t records;
      std::size_t rows, taken;
      bool fails;
    };
    // With five records over a limit of three, the fourth record is read, which shows the limit is
    // passed, and the fifth never is. With exactly three records, the source runs dry with taken
    // at 3.
    const Case cases[] = {
        {"more records than the limit", 5, 3, 4, true},
        {"as many records as the limit", 3, 3, 3, false},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The third engine argument sets a record limit of 3; each case gets its own path.
      const engine::Engine e = engine("/many-limit-" + std::to_string(n++), {}, 3);
      auto counter = std::make_shared<Counter>();
      auto stream = e.decide_many_with(question_from(R"({"decide":"is it even?"})"),
                                       counted(c.records, counter, parity_record), {});
      auto drained = drain(*stream);
      EXPECT_EQ(drained.rows.size(), c.rows);
      EXPECT_EQ(counter->taken.load(), c.taken) << "records past the first over the limit stay unread";
      ASSERT_NE(stream->facts(), nullptr);
      // Whether or not the call fails, the facts count the three records that were answered.
      EXPECT_EQ(stream->facts()->records, 3u);
      if (!c.fails) {
        EXPECT_FALSE(drained.failure);
        continue;
      }
      ASSERT_TRUE(drained.failure);
      EXPECT_EQ(drained.failure->kind(), error::Kind::Usage);
      EXPECT_EQ(drained.failure->message(), "this engine answers at most 3 records in one call");
      ASSERT_NE(drained.failure->facts(), nullptr);
      // The failure carries the same facts as the stream it ended.
      EXPECT_EQ(*drained.failure->facts(), *stream->facts());
    }
  });
}

TEST_F(ManyRecords, BatchOneFeedsTheNextRecordOnlyAfterTheLastRowWasHandedOut) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-one");
    auto counter = std::make_shared<Counter>();
    options::CallOptions o;
    // A batch of one, so at most one record is asked at a time.
    o.batch = core::batch::Setting::of_count(1);
    auto stream = e.decide_many_with(question_from(R"({"decide":"is it even?"})"),
                                     counted(50, counter, parity_record), std::move(o));
    // After row k is pulled, exactly k records have been read; record k + 1 is not read until row
    // k is out.
    for (std::size_t handed = 1; handed <= 5; ++handed) {
      auto pulled = stream->pull();
      ASSERT_TRUE(pulled && pulled->has_value());
      EXPECT_EQ((**pulled).record, parity_record(handed - 1));
      EXPECT_EQ(counter->taken.load(), handed);
    }
    // The caller stops pulling: nothing more is read, even while the
    // stream is being destroyed.
    stream.reset();
    // Destroying the stream read no further record.
    EXPECT_EQ(counter->taken.load(), 5u);
    auto log = fake_->log();
    ASSERT_TRUE(log.has_value());
    // Every request the fake logged had exactly one record active.
    for (const Json& r : log->member("requests")->as_array()) {
      EXPECT_EQ(r.member("active")->as_number().as_unsigned(), 1u) << "one record in flight at a time";
    }
  });
}

// An item that counts its live copies, to show that a dropped stream keeps
// none of them.
struct Tracked {
  // The number of Tracked objects that exist now. The test expects it back at 0 once everything is
  // gone.
  static inline std::atomic<int> live{0};
  std::string text;
  // Each constructor adds one live object, including moves, because a moved-from object still
  // exists until its destructor runs.
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  Tracked(const Tracked& o) : text(o.text) { ++live; }
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++live; }
  // Assignment creates no object, so the count is left as it is.
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  // Each destruction removes one, so copies held anywhere keep the count above zero.
  ~Tracked() { --live; }
};

TEST_F(ManyRecords, DroppingTheStreamAfterItsFirstRowStopsTheRunAndKeepsNothing) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-drop");
    // The engine facade's use count before the call. The same count afterwards shows that no
    // scheduler thread still holds the engine.
    const long engine_holders = e.facade().use_count();
    const question::Question q = question_from(R"({"decide":"is it even?"})");
    auto counter = std::make_shared<Counter>();
    {
      // A source of up to 100,000 Tracked records, far more than the run reads before the stream
      // is dropped.
      auto records = batch::Records<Tracked>([counter]() -> std::optional<Tracked> {
        const std::size_t at = counter->taken.load();
        if (at >= 100'000) return std::nullopt;
        counter->taken.store(at + 1);
        return Tracked(parity_record(at));
      });
      // The builder captures this Tracked object. Resetting the test's handle below leaves the
      // builder as its only owner.
      auto builder_state = std::make_shared<Tracked>("builder");
      // Goes straight to many::decisions with a decide_many operation limited to decide questions
      // and a custom row builder.
      auto stream = many::decisions<results::Row<Tracked, double>>(
          e, q, std::move(records), {}, many::Operation{"decide_many", {question::Kind::Decide}},
          [builder_state](Tracked record, const facade::Judgment& judgment)
              -> pull::Built<results::Row<Tracked, double>> {
            // Each row pairs the record with the yes probability of its answer.
            return results::Row<Tracked, double>{std::move(record),
                                                 many::yes_probability(judgment.answer)};
          });
      builder_state.reset();
      auto first = stream->pull();
      ASSERT_TRUE(first && first->has_value());
      EXPECT_EQ((**first).record.text, parity_record(0));
      // Besides the row's record, the builder's Tracked object and records already fed to the run
      // are still alive.
      EXPECT_GT(Tracked::live.load(), 1) << "the stream holds fed items and the builder";
      // The stream goes while its run still works.
    }
    // Leaving the scope destroyed the stream together with its run, its fed records and the
    // builder.
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_EQ(e.facade().use_count(), engine_holders) << "the scheduler thread kept the engine";
    // The run stopped before reading the whole input.
    EXPECT_LT(counter->taken.load(), 100'000u);
  });
}

TEST_F(ManyRecords, AnObserverFaultIsRaisedAgainAfterTheJoin) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-observer");
    const long engine_holders = e.facade().use_count();
    options::CallOptions o;
    int observed = 0;
    // The observer throws on its third event.
    o.observer = [&](const results::observation::RecordObservation&) {
      if (++observed == 3) throw std::runtime_error("observer broke");
    };
    auto counter = std::make_shared<Counter>();
    auto stream = e.decide_many_with(question_from(R"({"decide":"is it even?"})"),
                                     counted(20, counter, parity_record), std::move(o));
    // Two events (question and value) for the first record, then the fault
    // on the second record's question event.
    auto first = stream->pull();
    ASSERT_TRUE(first && first->has_value());
    // The fault is raised from the second pull, not turned into an error result.
    try {
      (void)stream->pull();
      ADD_FAILURE() << "the observer's fault was not raised";
    } catch (const std::runtime_error& fault) {
      EXPECT_STREQ(fault.what(), "observer broke");
    }
    // The engine count is back to its start before the fault reaches the caller, so the run's
    // thread was joined first.
    EXPECT_EQ(e.facade().use_count(), engine_holders) << "raised before the join";
    // No observer event ran after the one that threw.
    EXPECT_EQ(observed, 3) << "no callback runs after a fault";
    // Once the fault has been raised, the stream is ended.
    EXPECT_FALSE(stream->pull().has_value());
  });
}

// A decisions asker whose third record faults inside the engine.
struct Faulting {
  using Input = asking::Text;
  using Row = asking::Decided;
  using Miss = asking::Miss;
  // The decisions asker that does the real work; every call other than the fault goes to it.
  asking::Decisions inner;
  // Record index 2, the third record, throws inside the engine; all others are asked as usual.
  std::expected<std::vector<core::pack::Ask>, Miss> asks(const asking::Text& record) {
    if (record.index == 2) throw std::logic_error("asker broke");
    return inner.asks(record);
  }
  std::expected<Row, Miss> row(const asking::Text& record,
                               std::vector<velquorin::engine::pipeline::Answered> answers) {
    return inner.row(record, std::move(answers));
  }
  // A record's position is its index in the input.
  std::size_t record(const asking::Text& record) const noexcept { return record.index; }
};

TEST_F(ManyRecords, AFaultInTheRunEndsTheStreamAfterTheJoin) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-fault");
    const long engine_holders = e.facade().use_count();
    const question::Question q = question_from(R"({"decide":"is it even?"})");
    // Prepares the call and the asker that pull::start needs, without starting a run.
    auto prepared = many::prepare(e, q, {}, many::Operation{"decide_many", {question::Kind::Decide}});
    ASSERT_TRUE(prepared.has_value());
    using T = results::Row<std::string, results::Answer>;
    // A failed row becomes the stream's failure through asking::failure; any other row pairs the
    // record with an empty Answer.
    pull::RowBuilder<Faulting, std::string, T> builder =
        [](options::Stop&, std::size_t, std::optional<std::string> item,
           velquorin::engine::pipeline::RowResult<Faulting> row) -> pull::Built<T> {
      if (!row) return std::unexpected(asking::failure(std::move(row.error())));
      return T{std::move(*item), results::Answer{}};
    };
    // The Faulting wrapper replaces the prepared asker, so the third record's asks throw inside
    // the run.
    auto stream = pull::start<T>(std::move(prepared->call), Faulting{std::move(prepared->asker)},
                                 counted(10, std::make_shared<Counter>(), parity_record),
                                 std::move(builder));
    auto drained = drain(*stream);
    ASSERT_TRUE(drained.failure);
    EXPECT_EQ(drained.failure->kind(), error::Kind::Defect);
    // The thrown logic_error comes back as a Defect failure rather than as an exception at the
    // caller.
    EXPECT_EQ(drained.failure->message(), "defect: the engine panicked below the public door");
    ASSERT_NE(drained.failure->facts(), nullptr);
    // At most records 0 and 1 come out before the fault at record 2.
    EXPECT_LE(drained.rows.size(), 2u);
    // The run's thread let go of the engine before the failure was returned.
    EXPECT_EQ(e.facade().use_count(), engine_holders);
  });
}

// A row builder that throws still uses its row up: the next pull builds the
// next row for the next record, never the emptied one again.
TEST_F(ManyRecords, ARowWhoseBuilderThrewIsNotBuiltAgain) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-builder-throws");
    const question::Question q = question_from(R"({"decide":"is it even?"})");
    auto prepared = many::prepare(e, q, {}, many::Operation{"decide_many", {question::Kind::Decide}});
    ASSERT_TRUE(prepared.has_value());
    using T = std::string;
    // Counts builder calls; the second call throws.
    std::size_t calls = 0;
    std::vector<std::string> paired;
    pull::RowBuilder<asking::Decisions, std::string, T> builder =
        [&](options::Stop&, std::size_t, std::optional<std::string> item,
            velquorin::engine::pipeline::RowResult<asking::Decisions> row) -> pull::Built<T> {
      // The second call, made for record 1, throws before it uses its row.
      if (++calls == 2) throw std::bad_alloc();
      if (!row) return std::unexpected(asking::failure(std::move(row.error())));
      // A row moved out before has no request digest left.
      paired.push_back(*item + (row->requests.empty() ? " (emptied row)" : ""));
      return T(*item);
    };
    auto stream = pull::start<T>(std::move(prepared->call), std::move(prepared->asker),
                                 counted(4, std::make_shared<Counter>(), parity_record),
                                 std::move(builder));
    // Record 0 is built and handed out normally.
    ASSERT_TRUE(stream->pull().has_value());
    // Record 1's builder throws, and the fault reaches the caller from this pull.
    EXPECT_THROW(static_cast<void>(stream->pull()), std::bad_alloc);
    // The stream goes on to records 2 and 3 and ends without a failure.
    auto rest = drain(*stream);
    EXPECT_FALSE(rest.failure) << rest.failure->message();
    // Record 1 appears nowhere, and no emptied row was built again.
    EXPECT_EQ(paired, (std::vector<std::string>{parity_record(0), parity_record(2),
                                                parity_record(3)}));
  });
}

TEST_F(ManyRecords, AFailureBeforeTheStartIsTheFirstPullAndReadsNothing) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-refused");
    struct Case {
      std::string_view name, question;
      std::optional<std::string> context;
      std::string_view message;
    };
    // Each case fails usage checks: decide_many refuses a choose question, a context of only a
    // space and a tab is refused, and a question with a batch of 0 is refused with a message that
    // is not checked.
    const Case cases[] = {
        {"a choose question", R"({"choose":"which?","options":["a","b"]})", std::nullopt,
         "decide_many does not take a choose question"},
        {"a blank context", R"({"decide":"is it even?"})", std::string(" \t"),
         "evidence is text, not white space"},
        {"a bad batch member", R"({"decide":"is it even?","batch":0})", std::nullopt, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto counter = std::make_shared<Counter>();
      options::CallOptions o;
      o.context = c.context;
      auto stream = e.decide_many_with(question_from(c.question), counted(5, counter, parity_record),
                                       std::move(o));
      auto pulled = stream->pull();
      ASSERT_TRUE(pulled && !pulled->has_value());
      EXPECT_EQ(pulled->error().kind(), error::Kind::Usage);
      // An empty expected message means that only the kind is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(pulled->error().message(), c.message);
      }
      // A call refused before it starts carries no facts, either on the error or on the stream.
      EXPECT_EQ(pulled->error().facts(), nullptr);
      EXPECT_FALSE(stream->pull().has_value());
      EXPECT_EQ(stream->facts(), nullptr);
      // The input source was never read.
      EXPECT_EQ(counter->taken.load(), 0u);
    }
    // No case sent any request.
    EXPECT_EQ(requests().size(), 0u);
  });
}

// A details row keeps its record quoted as JSON; a record whose quoted
// form is past 16 MiB (a control byte quotes to six) is refused before it
// is asked, not after its answer was paid for.
TEST_F(ManyRecords, ADetailsRecordTooLargeToKeepIsRefusedBeforeItIsAsked) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-too-large");
    // 3 MiB of the byte 0x01, which quotes to six bytes each, about 18 MiB once quoted, over the
    // 16 MiB limit.
    std::string big(3u << 20, '\x01');
    // The first byte is a plain letter, so one fewer byte is quoted.
    big.front() = 'a';
    auto stream = e.details_many_with(question_from(R"({"decide":"is it even?"})"),
                                      batch::Records<std::string>::of({std::move(big)}), {});
    auto drained = drain(*stream);
    ASSERT_TRUE(drained.failure);
    EXPECT_EQ(drained.failure->kind(), error::Kind::Usage);
    EXPECT_EQ(drained.failure->message(),
              "the record is over 16 MiB, which is far past what a backend reads in one request");
    // The record was refused before any request was sent.
    EXPECT_EQ(requests().size(), 0u);
  });
}

// A scheduler thread the system refuses (here: no address space left for
// its stack) is the stream's failed start, never a fault at the caller. It
// runs in a fresh process of this binary: a forked child would reuse the
// stacks its parent's ended threads left in the C library's cache.
int refused_scheduler_start(const engine::Engine& e, const question::Question& q) {
  auto counter = std::make_shared<Counter>();
  long pages = 0;
  // The first field of /proc/self/statm is the process's current size in pages.
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  // Without a size the limit below cannot be set.
  CHILD_CHECK(pages > 0);
  // Room for small allocations, none for a thread's stack of megabytes.
  const rlim_t room =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
  // Soft and hard limits are both set to the same room.
  const rlimit limit{room, room};
  // Caps the process's address space, so a new thread's stack cannot be mapped.
  CHILD_CHECK(setrlimit(RLIMIT_AS, &limit) == 0);
  auto stream = e.decide_many_with(q, counted(5, counter, parity_record), {});
  auto pulled = stream->pull();
  // The first pull reports the failed start as a Defect error with no facts.
  CHILD_CHECK(pulled && !pulled->has_value());
  CHILD_CHECK(pulled->error().kind() == error::Kind::Defect);
  CHILD_CHECK(pulled->error().message() == "defect: the record scheduler could not start");
  CHILD_CHECK(pulled->error().facts() == nullptr);
  CHILD_CHECK(!stream->pull().has_value());
  // No record was read, because the run never started.
  CHILD_CHECK(counter->taken.load() == 0u);
  return 0;
}

TEST_F(ManyRecords, ASchedulerThatCannotStartIsTheFirstPull) {
  // Under the sanitizers the address-space cap would fail for reasons other than the thread stack.
  if (velquorin::test::kSanitized) GTEST_SKIP() << "the sanitizers reserve the address space";
  // The threadsafe style runs the death test in a fresh run of this binary, as the comment above
  // refused_scheduler_start needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const engine::Engine e = engine("/many-no-thread");
  const question::Question q = question_from(R"({"decide":"is it even?"})");
  // std::_Exit ends the child with the function's code and skips destructors and exit handlers; a
  // failed CHILD_CHECK gives a nonzero code.
  EXPECT_EXIT(std::_Exit(refused_scheduler_start(e, q)), ::testing::ExitedWithCode(0), "");
  // In the parent, the child's attempt sent no request.
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(ManyRecords, AnEmptyInputEndsAtOnceWithFacts) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-empty");
    auto stream = e.decide_many_with(question_from(R"({"decide":"is it even?"})"),
                                     batch::Records<std::string>::of({}), {});
    // Facts exist only once the stream has ended; before the first pull there are none.
    EXPECT_EQ(stream->facts(), nullptr);
    // The first pull already finds the end.
    EXPECT_FALSE(stream->pull().has_value());
    // Ending creates facts that count zero records.
    ASSERT_NE(stream->facts(), nullptr);
    EXPECT_EQ(stream->facts()->records, 0u);
    // Pulling again after the end still gives nothing.
    EXPECT_FALSE(stream->pull().has_value());
  });
}

TEST_F(ManyRecords, BorrowedTextsComeBackAsGiven) {
  with_watchdog([&] {
    const engine::Engine e = engine("/many-borrowed");
    const std::vector<std::string> owned = {"one odd", "two even"};
    // Views into owned, which must outlive the stream.
    std::vector<std::string_view> borrowed(owned.begin(), owned.end());
    auto stream = e.decide_many_with(question_from(R"({"decide":"is it even?"})"),
                                     batch::Records<std::string_view>::of(borrowed), {});
    auto drained = drain(*stream);
    ASSERT_FALSE(drained.failure) << drained.failure->message();
    ASSERT_EQ(drained.rows.size(), 2u);
    // The rows give back the same views, pointing at the caller's text, not at copies of it.
    EXPECT_EQ(drained.rows[0].record.data(), owned[0].data());
    EXPECT_EQ(drained.rows[1].record.data(), owned[1].data());
  });
}

TEST_F(ManyRecords, ACancelWhileThePullWaitsEndsTheCallCancelled) {
  with_watchdog([&] {
    // Every answer waits long enough for the token to be set meanwhile.
    ASSERT_TRUE(fake_->script(R"([{"delay_ms":300,"repeat":50}])").has_value());
    const engine::Engine e = engine("/many-cancel");
    options::CallOptions o;
    o.cancel = options::CancelToken::make();
    // A copy of the token for the other thread; the options are moved into the call.
    const options::CancelToken token = *o.cancel;
    auto stream = e.decide_many_with(question_from(R"({"decide":"is it even?"})"),
                                     counted(20, std::make_shared<Counter>(), parity_record),
                                     std::move(o));
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      token.cancel();
    });
    auto drained = drain(*stream);
    // Joined before the checks, so the thread ends even if an assertion returns early.
    canceller.join();
    ASSERT_TRUE(drained.failure);
    // The cancel ends the stream with a Cancelled failure that still carries facts.
    EXPECT_EQ(drained.failure->kind(), error::Kind::Cancelled);
    EXPECT_EQ(drained.failure->message(), "the call was cancelled");
    EXPECT_NE(drained.failure->facts(), nullptr);
  });
}

}  // namespace
}  // namespace velquorin::public_
