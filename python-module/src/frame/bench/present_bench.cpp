// Present rows, alignment and event re-numbering over 1,000,000 rows, half
// of them null, with the engine stood in for by a synthetic outcome (one
// answer and one question event per present row). Prints the median of
// five runs of the part that is ours: finding the present rows, spreading
// the answers back and re-numbering the events.
//
//   build/core/python-module/src/frame/frame_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/nullable.h"

int main() {
  using namespace velquorin::py;
  constexpr std::size_t kRows = 1'000'000;
  const std::string text = "a record of some length";
  std::vector<std::optional<std::string_view>> rows(kRows);
  for (std::size_t i = 0; i < kRows; i += 2) rows[i] = text;

  velquorin::public_::results::observation::ObservedQuestion question;
  question.question_sha256 = std::string(64, 'a');
  question.model = "model-a";
  question.url = "http://127.0.0.1:1/v1";
  question.requests = {std::string(64, 'b')};
  question.answer = velquorin::public_::results::Judgment{velquorin::public_::results::Judgment::Decision{0}};

  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    // The engine's part: one answer and one event per present row.
    std::vector<int> answers(kRows / 2, 1);
    auto log = std::make_shared<result::EventLog>();
    for (std::size_t k = 0; k < kRows / 2; ++k) {
      if (!log->append({.question = &question, .index = k, .member = "size", .stage = "answer"})) return 1;
    }
    result::Events events = result::Events::of(std::move(log));
    const result::Observations list = result::Observations::make();

    const auto start = std::chrono::steady_clock::now();
    const frame::nullable::Present present = frame::nullable::Present::of(rows);
    auto spread = frame::nullable::aligned<int>(
        rows, result::Completed<std::vector<int>>{{}, std::move(answers), std::move(events)});
    auto settled = frame::nullable::settled(std::move(spread), list, present.positions);
    const auto end = std::chrono::steady_clock::now();
    if (!settled || settled->value.size() != kRows || settled->details.size() != kRows / 2) {
      std::fprintf(stderr, "the run failed\n");
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("present, aligned and re-numbered over %zu rows (half null): median %.1f ms (min %.1f, max %.1f)\n",
              kRows, times[2], times[0], times[4]);
  return 0;
}
