/*
 * Tests `Observations`, a list of question events whose copies all share one list: `push` appends,
 * `snapshot` gives a view, `take` hands over the events and starts the list again, and `lose` or
 * an event that cannot be written ruins the list for good. Value events are dropped as they are
 * pushed. The tests check push order, that the loss is permanent for both reading calls, that
 * whole events arrive in order per writer while four threads write and one reads, and that a view
 * taken before `take` keeps its own events.
 */
#include "result/observations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "result/test_events.h"

namespace velquorin::py::result {
namespace {

using public_::results::Judgment;
using public_::results::observation::ObservedQuestion;
using public_::results::observation::RecordObservation;
using public_::results::observation::ValueEvent;
using test_events::indexes;
using test_events::plain_question;

TEST(Observations, KeepsQuestionEventsInPushOrder) {
  const Observations observations = Observations::make();
  const ObservedQuestion first = plain_question("first");
  const ObservedQuestion second = plain_question("second");
  // The first event names a member and the second gives only a position, so both ways an event can
  // carry its shape are read back.
  observations.push(RecordObservation{.question = &first, .index = 3, .member = "m"});
  observations.push(RecordObservation{.question = &second, .index = 4, .position = 1});
  auto events = observations.snapshot();
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  auto e = events->begin();
  EXPECT_EQ(*e->shape->model, "first");
  EXPECT_EQ(e->index, 3u);
  ASSERT_NE(e->shape->member, nullptr);
  EXPECT_EQ(*e->shape->member, "m");
  ++e;
  EXPECT_EQ(*e->shape->model, "second");
  // A question pushed without a member reads back as a null member pointer, not as an empty
  // string.
  EXPECT_EQ(e->shape->member, nullptr);
  EXPECT_EQ(e->position, 1u);
  // A snapshot is a view: the list itself stays.
  EXPECT_EQ(observations.snapshot()->size(), 2u);
}

TEST(Observations, SkipsValueEvents) {
  const Observations observations = Observations::make();
  const Judgment judged{Judgment::Decision{1}};
  // Each of the five value-event kinds is pushed with a judgment and no question; none is kept,
  // yet the snapshot is still a value rather than an error.
  for (ValueEvent kind : {ValueEvent::Judged, ValueEvent::Annotated, ValueEvent::Recognized,
                          ValueEvent::FindChoice, ValueEvent::Related}) {
    observations.push(RecordObservation{.value_event = kind, .judged = &judged});
  }
  auto events = observations.snapshot();
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
}

TEST(Observations, AnEventThatCannotBeKeptLosesTheListForGood) {
  const ObservedQuestion good = plain_question("m");
  ObservedQuestion bad = plain_question("\xff");
  for (const bool by_text : {true, false}) {
    SCOPED_TRACE(by_text ? "a model that is not UTF-8" : "marked lost");
    const Observations observations = Observations::make();
    observations.push(RecordObservation{.question = &good});
    if (by_text) {
      observations.push(RecordObservation{.question = &bad});
    } else {
      observations.lose();
    }
    // A good push after the loss must not bring the list back.
    observations.push(RecordObservation{.question = &good});
    // Reading twice shows that neither `snapshot` nor a failed `take` clears the loss.
    for (int read = 0; read < 2; ++read) {
      auto events = observations.snapshot();
      ASSERT_FALSE(events.has_value());
      EXPECT_EQ(events.error().message(), "a question event could not be written");
      EXPECT_FALSE(observations.take().has_value());
    }
  }
}

TEST(Observations, CopiesShareOneListAcrossThreads) {
  const Observations observations = Observations::make();
  const ObservedQuestion q = plain_question("m");
  constexpr int kPerThread = 2000;
  std::atomic<bool> done{false};
  // A reader takes views while the writers append: each view shows whole
  // events only, in push order per writer.
  std::thread reader([&, copy = observations] {
    while (!done.load()) {
      auto events = copy.snapshot();
      ASSERT_TRUE(events.has_value());
      // Holds the last index seen for each of the four writers; an index may never go down within
      // one writer's events.
      std::vector<std::uint64_t> last(4, 0);
      std::size_t seen = 0;
      for (const QuestionEvent& e : *events) {
        ASSERT_EQ(*e.shape->model, "m");
        // Each writer stores its thread number (0 to 3) in `position`, so the reader can tell
        // whose event this is.
        const std::uint64_t writer = e.position;
        ASSERT_LT(writer, 4u);
        ASSERT_GE(e.index, last[writer]);
        last[writer] = e.index;
        ++seen;
      }
      // The count walked must equal the view's size; a torn view would break this.
      ASSERT_EQ(seen, events->size());
    }
  });
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([copy = observations, &q, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        copy.push(RecordObservation{.question = &q, .index = i, .position = t});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  reader.join();
  // Four writers of 2000 events each give 8000 events, with none lost.
  EXPECT_EQ(observations.snapshot()->size(), 4u * kPerThread);
}

TEST(Observations, TakeLeavesTheListEmptyAndTheViewItsOwn) {
  const ObservedQuestion q = plain_question("m");
  const Observations mine = Observations::make();
  // `other` is a copy, so a `take` through it empties the list that `mine` pushes to.
  const Observations other = mine;
  mine.push(RecordObservation{.question = &q, .index = 0});
  auto earlier = mine.snapshot();
  mine.push(RecordObservation{.question = &q, .index = 1});
  auto taken = other.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(indexes(*taken), (std::vector<std::uint64_t>{0, 1}));
  // The list starts again; the earlier view still reads what it read.
  EXPECT_TRUE(mine.snapshot()->empty());
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(indexes(*earlier), (std::vector<std::uint64_t>{0}));
  mine.push(RecordObservation{.question = &q, .index = 5});
  EXPECT_EQ(indexes(*mine.snapshot()), (std::vector<std::uint64_t>{5}));
  // Events pushed after the take do not reach the taken list: it still holds its two.
  EXPECT_EQ(taken->size(), 2u);
}

}  // namespace
}  // namespace velquorin::py::result
