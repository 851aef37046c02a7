// Whole pipeline runs for the engine layer's tests: a record asker, and a
// suite base (over the planned runs' fake backend suite) that runs an Eager
// host through Engine::ask_all. Compiles only in engine tests and above.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/pack.h"
#include "core/plan.h"
#include "core/question.h"
#include "core/text.h"
#include "engine/pipeline/ask_all.h"
#include "engine/pipeline/receipt.h"
#include "testing/planned_backend.h"

namespace velquorin::test {

inline core::question::Question decide(std::string_view text) {
  return core::question::Question(
      core::question::Decide{core::text::QuestionText::make(text).value(), {}, {}});
}

// Asks each record its questions about the record's text; a row names its
// record, and an answer given to the wrong question is the row's miss.
struct RecordAsker {
  using Input = std::pair<std::size_t, std::string>;
  struct Row {
    std::size_t record;
    engine::pipeline::receipt::Receipt receipt;
  };
  using Miss = engine::error::Error;

  const core::backend::Backend* backend;
  std::vector<core::question::Question> questions{decide("Is it good?")};

  [[nodiscard]] std::expected<std::vector<core::pack::Ask>, Miss> asks(const Input& in) {
    auto plan = core::plan::Plan::make(core::text::Evidence::make(in.second).value(),
                                       backend->model, false, questions);
    auto asks = core::pack::asks(backend->url.text(), *plan);
    if (!asks) {
      return std::unexpected(engine::error::Defect{"a request could not be written as JSON"});
    }
    return std::move(*asks);
  }
  [[nodiscard]] std::expected<Row, Miss> row(const Input& in,
                                             std::vector<engine::pipeline::Answered> answers) {
    auto asked = asks(in);
    if (!asked || asked->size() != answers.size()) {
      return std::unexpected(engine::error::Defect{"count"});
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!((*asked)[i].key == answers[i].key)) return std::unexpected(engine::error::Defect{"key"});
    }
    auto receipt = engine::pipeline::receipt::receipt(answers, {});
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    return Row{in.first, std::move(*receipt)};
  }
  std::size_t record(const Input& in) const { return in.first; }
};

using RecordFailed = engine::pipeline::Failed<engine::error::Error>;
using RecordResult = std::expected<RecordAsker::Row, RecordFailed>;
using RecordRows = std::vector<RecordResult>;
using RecordHost =
    engine::pipeline::Eager<RecordAsker::Input, RecordAsker::Row, engine::error::Error>;

// Record i asks about text(i).
template <class Text>
std::vector<RecordAsker::Input> records(std::size_t n, Text text) {
  std::vector<RecordAsker::Input> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(i, text(i));
  return out;
}

inline std::vector<RecordAsker::Input> records(std::size_t n) {
  return records(n, [](std::size_t i) { return "record " + std::to_string(i); });
}

// Every test posts to an address path of its own (gates are keyed by
// address and never removed). Derive a suite of your own from it.
class AskAllFixture : public PlannedBackend {
 protected:
  // Runs `inputs`; rows must come numbered 0, 1, 2, ...
  static RecordRows run(const engine::facade::Engine& e, RecordAsker& asker,
                        std::vector<RecordAsker::Input> inputs,
                        engine::facade::CallSettings call = {},
                        const engine::Cancel& stop = engine::Cancel()) {
    RecordRows rows;
    auto ran = e.ask_all(
        asker, call,
        [&](engine::pipeline::Port<RecordAsker::Input, engine::error::Error> port) {
          return RecordHost(std::move(port), std::move(inputs),
                            [&](std::size_t n, RecordResult r) {
                              EXPECT_EQ(n, rows.size());
                              rows.push_back(std::move(r));
                              return false;
                            });
        },
        stop);
    EXPECT_TRUE(ran.has_value());
    return rows;
  }

  // The wire questions of every request received, each with its state.
  static std::vector<std::string> wire_questions() {
    std::vector<std::string> out;
    for (const core::json::Json& r : requests()) {
      auto body = core::json::Json::parse(r.member("body")->as_string()).value();
      std::string state;
      body.member("state")->serialize(state);
      for (const auto& [name, q] : body.member("questions")->as_object()) {
        std::string text = state;
        q.serialize(text);
        out.push_back(std::move(text));
      }
    }
    return out;
  }

  static std::uint64_t number(const core::json::Json& r, std::string_view name) {
    return r.member(name)->as_number().as_unsigned();
  }

  // The most requests the fake was serving at once.
  static std::uint64_t most_active() {
    std::uint64_t most = 0;
    for (const core::json::Json& r : requests()) most = std::max(most, number(r, "active"));
    return most;
  }
};

}  // namespace velquorin::test
