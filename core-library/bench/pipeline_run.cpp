// The benchmarks' whole pipeline runs against the loopback responder.
#include "bench/pipeline_run.h"

#include <chrono>
#include <utility>

#include "bench/loopback.h"
#include "core/batch.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/cancel.h"
#include "engine/pipeline/ask_all.h"
#include "engine/process.h"

namespace velquorin::bench {

// The index is part of the text, so every record differs while staying short.
std::string record_text(std::size_t i) {
  return "review " + std::to_string(i) + ": the battery lasts two days";
}

// Every record is asked the same single Decide question.
QuotedAsker::QuotedAsker(const core::backend::Backend& backend) : backend_(backend) {
  questions_.emplace_back(core::question::Decide{
      core::text::QuestionText::make("Is the customer satisfied?").value(), {}, {}});
}

// Turns a record into its wire asks: the text becomes evidence, is quoted into a plan without a
// context, and the plan becomes asks for the backend's URL; each step's failure becomes a Defect.
std::expected<std::vector<core::pack::Ask>, engine::error::Error> QuotedAsker::asks(
    std::size_t record) {
  const std::string text = record_text(record);
  auto evidence = core::text::Evidence::make(text);
  if (!evidence) return std::unexpected(engine::error::Defect{"a record was blank"});
  auto plan = core::batch::quoted_plan_of(backend_.model, backend_.text_mode, *evidence,
                                          core::json::Json(text), std::nullopt, questions_,
                                          nullptr);
  if (!plan) return std::unexpected(engine::error::Defect{"a record could not be quoted"});
  auto asks = core::pack::asks(backend_.url.text(), *plan);
  if (!asks) return std::unexpected(engine::error::Defect{"a request could not be written as JSON"});
  return std::move(*asks);
}

// The record number is ignored; the receipt is built from the shared questions and the answers
// decoded against them.
std::expected<QuotedAsker::Row, engine::error::Error> QuotedAsker::row(
    std::size_t, std::vector<engine::pipeline::Answered> answers) {
  auto outcomes = engine::pipeline::receipt::read(questions_, answers);
  if (!outcomes) return std::unexpected(engine::error::Defect{"an answer did not decode"});
  return engine::pipeline::receipt::receipt(answers, std::move(*outcomes));
}

// Hands out up to `room` consecutive record numbers per call and sends End once all `count_` are
// handed out; for instance, with count 10, next 8 and room 5 it sends 8 and 9, and the following
// call sends End. It returns the inverse of port_.send's result.
bool LazyHost::ask(std::size_t room) {
  using Ev = engine::pipeline::Event<std::size_t, engine::error::Error>;
  if (next_ >= count_) return !port_.send(Ev{Ev::End{}});
  engine::pipeline::Inputs<std::size_t, engine::error::Error> inputs;
  for (; room > 0 && next_ < count_; --room) inputs.items.push_back(next_++);
  return !port_.send(Ev{std::move(inputs)});
}

// Counts the row, and a failure, into the caller's counters and returns false for every row.
bool LazyHost::row(std::size_t, Result result) {
  ++rows_;
  if (!result) ++failed_;
  return false;
}

// With no folder the storage stays default; with one, answers are written there and read back only
// when `cache` is set.
std::shared_ptr<const engine::facade::Engine> loopback_engine(
    const std::optional<std::filesystem::path>& folder, bool cache) {
  engine::facade::Storage storage;
  if (folder) {
    storage.write = *folder;
    if (cache) storage.read = *folder;
  }
  engine::facade::Settings s{
      .profile = {},
      .send_budget = {},
      .backend = core::backend::Backend::resolve(Loopback::get().url(false, "/answers"),
                                                 std::nullopt, "zil-1.13.0")
                     .value(),
      .storage = std::move(storage),
      .count_cache_answers = true,
      .usage_folder = {},
      .timeout = std::chrono::seconds(30),
      .backoff_base = std::chrono::seconds(1),
      .key_source = std::make_shared<const engine::facade::KeySource>(
          []() -> std::expected<std::string, engine::error::Error> {
            return std::string("bench-key");
          }),
      .max_retries = 0,
      .rate = 0,
      .throttle = std::nullopt};
  return engine::facade::Engine::built_with_roots(std::move(s), engine::process::current(),
                                                  Loopback::get().roots_one)
      .value();
}

// LazyHost writes its counts through references into `out`, so out.rows and out.failed hold the
// run's totals once ask_all returns.
RunCount run_records(const engine::facade::Engine& engine, std::size_t count) {
  RunCount out;
  QuotedAsker asker(engine.settings().backend);
  auto ran = engine.ask_all(
      asker, engine::facade::CallSettings{},
      [&](LazyHost::Port port) { return LazyHost(std::move(port), count, out.rows, out.failed); },
      engine::Cancel());
  if (!ran) out.error = std::move(ran.error());
  return out;
}

}  // namespace velquorin::bench
