#include "result/observations.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace velquorin::py::result {
namespace {

using public_::results::Judgment;
using public_::results::observation::ObservedQuestion;
using public_::results::observation::RecordObservation;
using public_::results::observation::ValueEvent;

ObservedQuestion answered(std::string model) {
  ObservedQuestion q;
  q.question_sha256 = std::string(64, 'a');
  q.model = std::move(model);
  q.url = "http://127.0.0.1:1/v1";
  q.requests_sent = 1;
  q.answer = Judgment{Judgment::Decision{0}};
  return q;
}

TEST(Observations, KeepsQuestionEventsInPushOrderAsJson) {
  const Observations observations = Observations::make();
  const ObservedQuestion first = answered("first");
  const ObservedQuestion second = answered("second");
  observations.push(RecordObservation{.question = &first, .index = 3, .member = "m"});
  observations.push(RecordObservation{.question = &second, .index = 4, .position = 1});
  auto events = observations.snapshot();
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].member("model")->as_string(), "first");
  EXPECT_EQ((*events)[0].member("index")->as_number().as_unsigned(), 3u);
  EXPECT_EQ((*events)[0].member("member")->as_string(), "m");
  EXPECT_EQ((*events)[1].member("model")->as_string(), "second");
  EXPECT_EQ((*events)[1].member("position")->as_number().as_unsigned(), 1u);
  // A snapshot is a copy: the list itself stays.
  EXPECT_EQ(observations.snapshot()->size(), 2u);
}

TEST(Observations, SkipsValueEvents) {
  const Observations observations = Observations::make();
  const Judgment judged{Judgment::Decision{1}};
  for (ValueEvent kind : {ValueEvent::Judged, ValueEvent::Annotated, ValueEvent::Recognized,
                          ValueEvent::FindChoice, ValueEvent::Related}) {
    observations.push(RecordObservation{.value_event = kind, .judged = &judged});
  }
  auto events = observations.snapshot();
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
}

TEST(Observations, AnEventThatCannotBeWrittenLosesTheListForGood) {
  const Observations observations = Observations::make();
  const ObservedQuestion good = answered("m");
  observations.push(RecordObservation{.question = &good});
  observations.record(std::nullopt);  // a question event whose write failed
  observations.push(RecordObservation{.question = &good});
  for (int read = 0; read < 2; ++read) {
    auto events = observations.snapshot();
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().message(), "a question event could not be written");
  }
}

TEST(Observations, CopiesShareOneListAcrossThreads) {
  const Observations observations = Observations::make();
  const ObservedQuestion q = answered("m");
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = observations, &q] {
      for (int i = 0; i < kPerThread; ++i) copy.push(RecordObservation{.question = &q});
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(observations.snapshot()->size(), 4u * kPerThread);
}

TEST(Observations, TakeCopiesWhileAnotherHandleLivesAndMovesFromTheLast) {
  const ObservedQuestion q = answered("m");
  std::optional<Observations> other = Observations::make();
  const Observations mine = *other;
  mine.push(RecordObservation{.question = &q});
  auto copied = mine.take();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->size(), 1u);
  // The other handle can still push and read what was there.
  other->push(RecordObservation{.question = &q});
  EXPECT_EQ(other->snapshot()->size(), 2u);
  other.reset();
  auto moved = mine.take();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->size(), 2u);
  EXPECT_TRUE(mine.snapshot()->empty());
}

TEST(Observations, TakeReportsALostEventFromTheLastHandleToo) {
  const Observations observations = Observations::make();
  observations.record(std::nullopt);
  auto events = observations.take();
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().message(), "a question event could not be written");
}

}  // namespace
}  // namespace velquorin::py::result
