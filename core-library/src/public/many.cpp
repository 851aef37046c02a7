// The one-question many-record calls of the engine handle and what they
// share before their streams start.
#include "public/many.h"

#include <variant>

namespace velquorin::public_::many {

using error::Error;

// Only a yes/no answer has a probability of yes; any other shape reads as 0, so callers cannot
// tell a 0 from a missing value.
double yes_probability(const core::answer::Answer& answer) noexcept {
  if (const auto* yes_no = std::get_if<core::answer::YesNo>(&answer.shape())) return yes_no->yes;
  return 0;
}

// A judged record whose value is not a decision is refused with bulk's invalid-answer error
// instead of being turned into a row.
std::expected<results::Answer, Error> answer_of(const velquorin::engine::facade::Judgment& judgment) {
  if (judgment.value.kind() != core::answer::Value::Kind::Decision) {
    return std::unexpected(bulk::invalid_answer());
  }
  return results::Answer{.probability = yes_probability(judgment.answer),
                         .decision = judgment.value.as_decision()};
}

// The checks run in a fixed order, and the first failure ends the call before any stream starts.
// The order is: the question's kind, then the batch, then the shared context, then the control
// block, then the facade.
std::expected<Prepared, Error> prepare(const engine::Engine& engine,
                                       const question::Question& question,
                                       options::CallOptions options, Operation operation) {
  // The kind is checked against the operation's admitted list before anything else is built.
  if (auto admitted = engine::Engine::only(question, operation.admitted, operation.name);
      !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  auto batch = bulk::selected_batch(question, options, engine.batch());
  if (!batch) return std::unexpected(std::move(batch.error()));
  // The context is read from `options` before Stop::begin takes ownership of them, so this step
  // must stay ahead of that call.
  std::optional<core::text::Evidence> shared;
  if (options.context) {
    auto checked = engine::evidence(*options.context, "the shared context");
    if (!checked) return std::unexpected(std::move(checked.error()));
    shared = std::move(*checked);
  }
  auto stop = options::Stop::begin(std::move(options));
  if (!stop) return std::unexpected(std::move(stop.error()));
  // The engine's prices are copied into the control block.
  stop->set_prices(engine.prices());
  auto facade = engine.asking(question);
  if (!facade) return std::unexpected(std::move(facade.error()));
  velquorin::engine::facade::CallSettings run;
  // A batch of 0 leaves the default batch size of the call settings in place.
  if (*batch != 0) run.batch = static_cast<std::size_t>(*batch);
  run.apply_request_bytes = true;
  run.shared_context = shared.has_value();
  // The asker receives the checked context as evidence. The settings only record whether one
  // exists.
  asking::Decisions asker =
      asking::Decisions::make((*facade)->settings().backend, engine.profile(), question,
                              std::move(shared));
  return Prepared{.call = pull::Call{.stop = std::move(*stop),
                                     .run = run,
                                     .record_limit = engine.record_limit(),
                                     .engine = std::move(*facade)},
                  .asker = std::move(asker),
                  .batch = *batch};
}

}  // namespace velquorin::public_::many

namespace velquorin::public_::engine {

// decide_many admits Decide and Banded questions and builds one answer row per record, here for
// owned record text.
std::unique_ptr<batch::Source<results::Row<std::string, results::Answer>>>
Engine::decide_many_with(const question::Question& question, batch::Records<std::string> records,
                         options::CallOptions options) const {
  using T = results::Row<std::string, results::Answer>;
  return many::decisions<T>(*this, question, std::move(records), std::move(options),
                            {"decide_many", {question::Kind::Decide, question::Kind::Banded}},
                            many::Decide<std::string>{});
}

// This overload takes borrowed views of the records, so the rows hold views rather than copies.
std::unique_ptr<batch::Source<results::Row<std::string_view, results::Answer>>>
Engine::decide_many_with(const question::Question& question,
                         batch::Records<std::string_view> records,
                         options::CallOptions options) const {
  using T = results::Row<std::string_view, results::Answer>;
  return many::decisions<T>(*this, question, std::move(records), std::move(options),
                            {"decide_many", {question::Kind::Decide, question::Kind::Banded}},
                            many::Decide<std::string_view>{});
}

// filter admits only Decide questions and yields only the records decided yes.
std::unique_ptr<batch::Source<std::string>> Engine::filter_with(
    const question::Question& question, batch::Records<std::string> records,
    options::CallOptions options) const {
  return many::decisions<std::string>(*this, question, std::move(records), std::move(options),
                                      {"filter", {question::Kind::Decide}}, many::Filter{});
}

// details_many admits more question kinds and builds its rows separately, so it calls details
// rather than decisions.
std::unique_ptr<batch::Source<results::Row<std::string, results::Details>>>
Engine::details_many_with(const question::Question& question, batch::Records<std::string> records,
                          options::CallOptions options) const {
  return many::details(*this, question, std::move(records), std::move(options));
}

}  // namespace velquorin::public_::engine
