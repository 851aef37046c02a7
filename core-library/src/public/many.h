// The many-record calls that ask one question of every record: how a call is
// checked and its stream started, and the row builders that turn each
// record's row into the caller's value (decide rows, filter rows,
// probability rows, detailed rows). Everything runs through a row stream
// (public/pull.h); the builders run on the stream's consumer thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/digest.h"
#include "core/text.h"
#include "engine/facade.h"
#include "engine/facade/judgment.h"
#include "public/asking.h"
#include "public/batch.h"
#include "public/bulk.h"
#include "public/engine.h"
#include "public/error.h"
#include "public/options.h"
#include "public/pull.h"
#include "public/question.h"
#include "public/results.h"
#include "public/results/member.h"

namespace velquorin::public_::many {

// The probability of yes of a yes/no answer; 0 for any other form.
double yes_probability(const core::answer::Answer& answer) noexcept;

// The decide row's value of a judged record; a value that is not a decision
// is invalid_answer().
[[nodiscard]] std::expected<results::Answer, error::Error> answer_of(
    const velquorin::engine::facade::Judgment& judgment);

// Row forms: what a decisions row builder makes of a judged record.
// Each is called with the fed record and its judgment.
template <class K>
struct Decide {
  [[nodiscard]] pull::Built<results::Row<K, results::Answer>> operator()(
      K record, const velquorin::engine::facade::Judgment& judgment) const {
    auto answer = answer_of(judgment);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return results::Row<K, results::Answer>{std::move(record), *answer};
  }
};

// The record when it is decided yes; no row otherwise.
struct Filter {
  [[nodiscard]] pull::Built<std::string> operator()(
      std::string record, const velquorin::engine::facade::Judgment& judgment) const {
    auto answer = answer_of(judgment);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->decision != core::answer::Decision::Yes) return std::optional<std::string>();
    return std::optional<std::string>(std::move(record));
  }
};

// The record (a ranked record with its place in the input) with its
// probability of yes, whatever its value's form.
template <class K>
struct Probability {
  [[nodiscard]] pull::Built<results::Row<K, double>> operator()(
      K record, const velquorin::engine::facade::Judgment& judgment) const {
    return results::Row<K, double>{std::move(record), yes_probability(judgment.answer)};
  }
};

// What a call is checked against before it starts.
struct Operation {
  std::string_view name;
  std::initializer_list<question::Kind> admitted;
};

// What every one-question call prepares before its stream starts: the
// question's kind, the batch, the shared context as evidence, the control
// block (with the engine's prices), the facade for the question's model and
// the asker over it. A failure is the call's failed start.
struct Prepared {
  pull::Call call;
  asking::Decisions asker;
  std::uint64_t batch = 0;
};
[[nodiscard]] std::expected<Prepared, error::Error> prepare(const engine::Engine& engine,
                                                            const question::Question& question,
                                                            options::CallOptions options,
                                                            Operation operation);

// A decisions stream with the row form `form` over `records`. The builder
// owns a copy of the question and of the facade's backend.
template <class T, pull::Input I, class Form>
std::unique_ptr<batch::Source<T>> decisions(const engine::Engine& engine,
                                            const question::Question& question, I records,
                                            options::CallOptions options, Operation operation,
                                            Form form) {
  auto prepared = prepare(engine, question, std::move(options), operation);
  if (!prepared) return std::make_unique<batch::FailedStart<T>>(std::move(prepared.error()));
  using Item = typename I::Item;
  pull::RowBuilder<asking::Decisions, Item, T> builder =
      [question = question, backend = prepared->call.engine->settings().backend,
       form = std::move(form)](options::Stop& stop, std::size_t index, std::optional<Item> item,
                               velquorin::engine::pipeline::RowResult<asking::Decisions> row)
      -> pull::Built<T> {
    auto judged = bulk::judged(stop, question, backend, index, std::move(row));
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (!item) return std::unexpected(error::Error::defect("a row arrived with no record"));
    return form(std::move(*item), *judged);
  };
  return pull::start<T>(std::move(prepared->call), std::move(prepared->asker), std::move(records),
                        std::move(builder));
}

// A details stream over `records` (owned texts): each record's details with
// the engine's profile, the call's batch and the shared context's digest.
template <pull::Input I>
  requires std::same_as<typename I::Item, std::string>
std::unique_ptr<batch::Source<results::Row<std::string, results::Details>>> details(
    const engine::Engine& engine, const question::Question& question, I records,
    options::CallOptions options) {
  using T = results::Row<std::string, results::Details>;
  // The digest names the context exactly as the caller gave it.
  std::optional<std::string> context_sha256;
  if (options.context) context_sha256 = core::digest::bytes_sha256(*options.context);
  auto prepared = prepare(engine, question, std::move(options),
                          Operation{"details_many",
                                    {question::Kind::Decide, question::Kind::Banded,
                                     question::Kind::Choose, question::Kind::Tag,
                                     question::Kind::Score}});
  if (!prepared) return std::make_unique<batch::FailedStart<T>>(std::move(prepared.error()));
  prepared->asker.keep_records();
  pull::RowBuilder<asking::Decisions, std::string, T> builder =
      [question = question, backend = prepared->call.engine->settings().backend,
       profile = engine.profile(), batch = prepared->batch,
       context_sha256 = std::move(context_sha256)](
          options::Stop& stop, std::size_t index, std::optional<std::string> item,
          velquorin::engine::pipeline::RowResult<asking::Decisions> row) -> pull::Built<T> {
    std::optional<results::member::Member> member;
    if (row) {
      auto made = row->member(question.threshold());
      if (!made) return std::unexpected(std::move(made.error()));
      member = std::move(*made);
    }
    auto judged = bulk::judged(stop, question, backend, index, std::move(row));
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (!member) return std::unexpected(error::Error::defect("a failed row returned a value"));
    if (!item) return std::unexpected(error::Error::defect("a row arrived with no record"));
    auto details = results::Details::of_member(std::move(*member), *item, question,
                                               backend.url.text(), profile, batch, context_sha256);
    if (!details) return std::unexpected(std::move(details.error()));
    return T{std::move(*item), std::move(*details)};
  };
  return pull::start<T>(std::move(prepared->call), std::move(prepared->asker), std::move(records),
                        std::move(builder));
}

}  // namespace velquorin::public_::many
