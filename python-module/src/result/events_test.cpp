/*
 * Tests the compact question-event log and its read-only views: events are appended to an EventLog
 * from observed questions, then read back through Events::of and its iterator and checked part by
 * part. The helpers below build a one-event list and turn digests and label lists back into
 * strings, so each check compares plain values. The cases cover every answer kind, refusal of text
 * that is not UTF-8 with nothing kept, sharing of shapes and label lists, views made while the log
 * grows across chunks, the bytes each event takes, renumbering in place or on a copy, and
 * appending copies under a given index.
 */
#include "result/events.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "result/test_events.h"

namespace velquorin::py::result {
namespace {

using core::reply::BackendFailureCause;
using public_::results::Judgment;
using public_::results::Probabilities;
using public_::results::observation::ObservedQuestion;
using public_::results::observation::RecordObservation;
using test_events::indexes;
using test_events::plain_question;

// Copies the spelling out before returning, because the view that spelled gives may point into
// `hex`, which ends with this function.
std::string spelled(const DigestRef& d) {
  std::array<char, 64> hex;
  return std::string(d.spelled(hex));
}

// Collects the request digests in the order the visitor is called, so a test can compare them with
// the question's request list as given.
std::vector<std::string> requests_of(const QuestionEvent& e) {
  std::vector<std::string> out;
  e.for_each_request([&](const DigestRef& d) { out.push_back(spelled(d)); });
  return out;
}

// The pointers go into a list's kept texts, so the Events that produced `l` must still be alive.
std::vector<std::string> labels_of(const LabelList* l) {
  std::vector<std::string> out;
  for (const std::string* t : *l) out.push_back(*t);
  return out;
}

// The returned view holds the log, so every text the event refers to stays readable as long as the
// view lives. A refused append fails the test but still returns a view, which is then empty.
Events one(const ObservedQuestion& q, RecordObservation event = {}) {
  event.question = &q;
  auto log = std::make_shared<EventLog>();
  EXPECT_TRUE(log->append(event));
  return Events::of(std::move(log));
}

// Sixty-four lowercase hexadecimal characters, so it is stored as its 32 bytes rather than as kept
// text.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Events, ReadBackEveryPartAsItWasGiven) {
  ObservedQuestion q;
  q.question_sha256 = kDigest;
  q.model = "model-\xc3\xa9";
  q.url = "http://127.0.0.1:9/v1";
  // Mixes the spellings: a hexadecimal digest, a text that is no digest and is kept as text, and
  // 64 'f' characters. All must come back exactly as given and in order.
  q.requests = {kDigest, "not a digest", std::string(64, 'f')};
  // Extreme values check that numbers are stored whole: the largest uint64 here, an index of 2^40,
  // a negative-zero probability and the smallest subnormal confidence.
  q.requests_sent = std::numeric_limits<std::uint64_t>::max();
  q.cached = true;
  q.failed_questions = 0;
  q.answer = Judgment{Judgment::Tags{{"b", "a"}}};
  q.probabilities = Probabilities{std::vector<core::answer::Entry>{{"a", 0.25}, {"b", -0.0}}};
  q.confidence = std::numeric_limits<double>::denorm_min();
  q.usage = public_::results::Usage{300, 1u << 20};
  const Events events =
      one(q, {.index = 1ull << 40, .member = "size", .stage = "kind", .position = 128});
  ASSERT_EQ(events.size(), 1u);
  // Binds to the QuestionEvent that operator* returns by value, which lives as long as the
  // reference. It therefore stays valid after the temporary iterator is gone.
  const QuestionEvent& e = *events.begin();
  EXPECT_EQ(e.index, 1ull << 40);
  EXPECT_EQ(e.position, 128u);
  EXPECT_EQ(e.requests_sent, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.failed_questions, 0u);
  EXPECT_TRUE(e.cached);
  EXPECT_EQ(*e.shape->model, "model-\xc3\xa9");
  EXPECT_EQ(*e.shape->url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(*e.shape->member, "size");
  EXPECT_EQ(*e.shape->stage, "kind");
  EXPECT_NE(e.question_sha256.bytes, nullptr) << "a hexadecimal digest is kept as its bytes";
  EXPECT_EQ(spelled(e.question_sha256), kDigest);
  EXPECT_EQ(requests_of(e), q.requests);
  ASSERT_EQ(e.answer, QuestionEvent::Answer::Tags);
  EXPECT_EQ(labels_of(e.tags), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(e.failed);
  ASSERT_EQ(e.probabilities, QuestionEvent::Probabilities::Entries);
  EXPECT_EQ(labels_of(e.names), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.probability(0), 0.25);
  // Negative zero compares equal to zero, so only signbit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(e.probability(1)));
  EXPECT_EQ(e.confidence, std::numeric_limits<double>::denorm_min());
  ASSERT_TRUE(e.usage);
  EXPECT_EQ(e.usage->input_tokens, 300u);
  EXPECT_EQ(e.usage->output_tokens, 1u << 20);
}

TEST(Events, AnswersOfEveryKind) {
  struct Case {
    const char* name;
    std::optional<Judgment> answer;
    std::optional<BackendFailureCause> failed;
    QuestionEvent::Answer kind;
  };
  // One case per answer kind, plus edge values: undecided class byte 2, a choice without a label
  // that must read back as a null pointer, a NaN score, an empty tag list, and a failure that
  // carries no answer.
  const Case cases[] = {
      {"yes", Judgment{Judgment::Decision{0}}, std::nullopt, QuestionEvent::Answer::Decision},
      {"undecided", Judgment{Judgment::Decision{2}}, std::nullopt, QuestionEvent::Answer::Decision},
      {"a pick", Judgment{Judgment::Choice{"blue"}}, std::nullopt, QuestionEvent::Answer::Choice},
      {"no pick", Judgment{Judgment::Choice{std::nullopt}}, std::nullopt, QuestionEvent::Answer::Choice},
      {"a score that is not finite", Judgment{Judgment::Score{NAN}}, std::nullopt, QuestionEvent::Answer::Score},
      {"no tags", Judgment{Judgment::Tags{{}}}, std::nullopt, QuestionEvent::Answer::Tags},
      {"failed", std::nullopt, BackendFailureCause::UnexpectedProbability, QuestionEvent::Answer::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedQuestion q = plain_question();
    q.answer = c.answer;
    q.failed = c.failed;
    // Clearing these lets each case check that absent parts read back as Probabilities::None and
    // as empty optionals.
    q.probabilities.reset();
    q.usage.reset();
    const Events events = one(q);  // keeps the texts the event points to
    const QuestionEvent e = *events.begin();
    EXPECT_EQ(e.answer, c.kind);
    EXPECT_EQ(e.failed, c.failed);
    EXPECT_EQ(e.probabilities, QuestionEvent::Probabilities::None);
    EXPECT_FALSE(e.usage);
    EXPECT_FALSE(e.confidence);
    if (c.kind == QuestionEvent::Answer::Decision) {
      EXPECT_EQ(e.decision, std::get<Judgment::Decision>(c.answer->value).outcome_class);
    }
    if (c.kind == QuestionEvent::Answer::Choice) {
      const auto& label = std::get<Judgment::Choice>(c.answer->value).label;
      EXPECT_EQ(e.choice == nullptr, !label);
      if (label) {
        EXPECT_EQ(*e.choice, *label);
      }
    }
    if (c.kind == QuestionEvent::Answer::Score) {
      EXPECT_TRUE(std::isnan(e.score));
    }
    if (c.kind == QuestionEvent::Answer::Tags) {
      EXPECT_TRUE(e.tags->empty());
    }
  }
}

// Every text an event shows must be UTF-8: one that is not refuses the
// event, whichever part it stands in.
TEST(Events, ATextThatIsNotUtf8RefusesTheEvent) {
  struct Case {
    const char* name;
    void (*spoil)(ObservedQuestion&, RecordObservation&);
  };
  static const std::string kBad = "ab\xed\xa0\x80";  // a surrogate's bytes
  // Each case spoils one text of an otherwise good event, either on the question or on the record,
  // so every text part is shown to be checked.
  const Case cases[] = {
      {"model", [](ObservedQuestion& q, RecordObservation&) { q.model = "\xff"; }},
      {"url", [](ObservedQuestion& q, RecordObservation&) { q.url = kBad; }},
      {"member", [](ObservedQuestion&, RecordObservation& e) { e.member = "\xc3"; }},
      {"stage", [](ObservedQuestion&, RecordObservation& e) { e.stage = kBad; }},
      {"question digest", [](ObservedQuestion& q, RecordObservation&) { q.question_sha256 = "\xc0\xaf"; }},
      {"request digest", [](ObservedQuestion& q, RecordObservation&) { q.requests.push_back("\x80"); }},
      {"choice", [](ObservedQuestion& q, RecordObservation&) { q.answer = Judgment{Judgment::Choice{kBad}}; }},
      {"tag", [](ObservedQuestion& q, RecordObservation&) { q.answer = Judgment{Judgment::Tags{{"ok", "\xf8"}}}; }},
      {"distribution name", [](ObservedQuestion& q, RecordObservation&) {
         q.probabilities = Probabilities{std::vector<core::answer::Entry>{{"ok", 0.5}, {kBad, 0.5}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedQuestion q = plain_question();
    RecordObservation e{.question = &q, .index = 1};
    c.spoil(q, e);
    e.question = &q;
    EventLog log;
    // A good event goes in first, so a size of one afterwards proves the refused event added
    // nothing, rather than that the log was merely empty.
    const ObservedQuestion good = plain_question();
    ASSERT_TRUE(log.append({.question = &good}));
    EXPECT_FALSE(log.append(e));
    EXPECT_EQ(log.size(), 1u) << "nothing of the refused event is kept";
    // The same text again is refused again.
    EXPECT_FALSE(log.append(e));
  }
}

TEST(Events, ShapesAndNamesAreKeptOnce) {
  auto log = std::make_shared<EventLog>();
  ObservedQuestion a = plain_question("m");
  a.probabilities = Probabilities{std::vector<core::answer::Entry>{{"x", 0.5}, {"y", 0.5}}};
  ObservedQuestion b = a;
  b.model = "other";
  // Events 0 and 2 come from `a` (model "m"), and events 1 and 3 from `b` (model "other"). All
  // four share the url, the member "one" and the names x and y.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(log->append({.question = i % 2 == 0 ? &a : &b, .member = "one"}));
  }
  const Events events = Events::of(log);
  std::vector<const EventShape*> shapes;
  std::vector<const LabelList*> names;
  for (const QuestionEvent& e : events) {
    shapes.push_back(e.shape);
    names.push_back(e.names);
  }
  EXPECT_EQ(shapes[0], shapes[2]);
  EXPECT_EQ(shapes[1], shapes[3]);
  EXPECT_NE(shapes[0], shapes[1]);
  // The two shapes differ by model only, and they hold the same url pointer: each text is kept
  // once and shared between shapes.
  EXPECT_EQ(shapes[0]->url, shapes[1]->url) << "the one address, kept once";
  // Every event has the same distribution names, so all of them point to one LabelList.
  for (const LabelList* n : names) EXPECT_EQ(n, names[0]);
}

// Many events across many chunks: a view made partway reads exactly what was
// there, while the log goes on growing.
TEST(Events, AViewReadsWhatItSawWhileTheLogGrows) {
  auto log = std::make_shared<EventLog>();
  const ObservedQuestion q = plain_question();
  std::vector<Events> views;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(log->append({.question = &q, .index = i}));
    // Views are taken after events 0, 4999, 9998 and 14997, so they hold 1, 5000, 9999 and 14998
    // events, and the later ones span several chunks.
    if (i % 4999 == 0) views.push_back(Events::of(log));
  }
  for (const Events& v : views) {
    std::uint64_t next = 0;
    // A view yields exactly the indexes 0 up to its size minus one, and nothing that was appended
    // after it was made.
    for (const QuestionEvent& e : v) EXPECT_EQ(e.index, next++);
    EXPECT_EQ(next, v.size());
  }
  EXPECT_EQ(Events::of(log).size(), 20000u);
}

// The form's point: a decided question's event takes tens of bytes, not the
// kilobytes of a JSON tree.
TEST(Events, ADecidedEventTakesTensOfBytes) {
  auto log = std::make_shared<EventLog>();
  ObservedQuestion q = plain_question();
  q.question_sha256 = kDigest;
  constexpr std::uint64_t kEvents = 100000;
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    q.requests = {kDigest};
    ASSERT_TRUE(log->append({.question = &q, .index = i}));
  }
  // Kept texts are shared across all 100000 events and each digest takes 32 bytes, so the log's
  // total bytes divided by the event count must stay under 100.
  EXPECT_LT(log->footprint() / kEvents, 100u);
}

TEST(Events, RenumberInPlaceOrOnACopy) {
  // An event's old index selects its new one: with indexes 0, 1 and 2, the events become 1, 3 and
  // 7.
  const std::vector<std::uint64_t> positions = {1, 3, 7};
  // The only holder: rewritten in place.
  Events alone = test_events::numbered(3);
  EXPECT_TRUE(alone.renumber(positions));
  EXPECT_EQ(indexes(alone), (std::vector<std::uint64_t>{1, 3, 7}));
  // Shared: the other view keeps its numbers.
  Events shared = test_events::numbered(3);
  // The copy makes the log shared, so renumber must first copy the events into a list of the
  // view's own and leave `other` untouched.
  const Events other = shared;
  EXPECT_TRUE(shared.renumber(positions));
  EXPECT_EQ(indexes(shared), (std::vector<std::uint64_t>{1, 3, 7}));
  EXPECT_EQ(indexes(other), (std::vector<std::uint64_t>{0, 1, 2}));
  // The copied events keep pointing at texts of the first log, so the new list must keep those
  // texts alive.
  EXPECT_EQ(*shared.begin()->shape->model, "model-a") << "the copy's texts stay readable";
  // An index past the positions.
  Events past = test_events::numbered(2, 2);
  // Fails because an event's index is at or past positions.size(), which is 3 here.
  EXPECT_FALSE(past.renumber(positions));
  Events none;
  // An empty list has no index to check, so renumbering it succeeds.
  EXPECT_TRUE(none.renumber(positions));
}

TEST(Events, AppendIndexedCopiesWithTheRowsIndex) {
  auto batch = std::make_shared<EventLog>();
  for (std::uint64_t row = 0; row < 3; ++row) {
    Events from = test_events::events_of({{.index = 0, .stage = "boundary"}, {.index = 5, .stage = "kind", .position = 2}});
    // The copies take index row*10 whatever index they had before (0 or 5), while their positions
    // stay as they were.
    batch->append_indexed(from, row * 10);
  }
  // Appending an empty list adds nothing, so index 99 never appears.
  batch->append_indexed(Events{}, 99);
  const Events all = Events::of(batch);
  EXPECT_EQ(indexes(all), (std::vector<std::uint64_t>{0, 0, 10, 10, 20, 20}));
  std::vector<std::uint64_t> positions;
  for (const QuestionEvent& e : all) {
    positions.push_back(e.position);
    EXPECT_EQ(*e.shape->model, "model-a");
  }
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 2, 0, 2, 0, 2}));
}

}  // namespace
}  // namespace velquorin::py::result
