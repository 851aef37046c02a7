// Engine::plan_with: the packing of a decide or details call, run dry.
#include "public/plan.h"

#include <limits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/pack.h"
#include "core/pack/packer.h"
#include "core/plan_summary.h"
#include "core/utf8.h"
#include "public/asking.h"
#include "public/bulk.h"
#include "public/engine.h"

namespace velquorin::public_::engine {

namespace {

namespace packer = core::pack::packer;

// A planned wire question carries nothing back: only its body counts.
using NoTag = std::monostate;

// A count of the plan that would pass 64 bits, wherever it is found.
[[nodiscard]] error::Error too_large() {
  using core::plan_summary::PlanSummaryError;
  // Every overflow of the plan's counts ends in this same error, whether it comes from the record
  // count, a request's bytes or the final totals.
  return error::Error::from(PlanSummaryError{PlanSummaryError::Kind::TooLarge});
}

}  // namespace

// Borrows each owned string as a view, so every index yields a present record.
std::expected<plan::PlanReport, error::Error> Engine::plan_with(
    const question::Question& question, std::span<const std::string> records,
    const options::CallOptions& options) const {
  return plan_each(question, options, records.size(),
                   [&](std::size_t i) -> std::optional<std::string_view> { return records[i]; });
}

std::expected<plan::PlanReport, error::Error> Engine::plan_with(
    const question::Question& question, std::span<const std::optional<std::string>> records,
    const options::CallOptions& options) const {
  // Owned records that may be absent: an empty entry becomes nullopt, which plan_each skips
  // without counting it.
  return plan_each(question, options, records.size(),
                   [&](std::size_t i) -> std::optional<std::string_view> {
                     if (!records[i]) return std::nullopt;
                     return *records[i];
                   });
}

std::expected<plan::PlanReport, error::Error> Engine::plan_with(
    const question::Question& question, std::span<const std::optional<std::string_view>> records,
    const options::CallOptions& options) const {
  // The views are passed through as they are; they only need to outlive this call.
  return plan_each(question, options, records.size(),
                   [&](std::size_t i) { return records[i]; });
}

// Runs the real call's checks, asker and packer over `count` records fetched through `at`, but
// keeps the closed request bodies instead of sending them, then totals their bytes and token
// estimates.
std::expected<plan::PlanReport, error::Error> Engine::plan_each(
    const question::Question& question, const options::CallOptions& options, std::size_t count,
    const std::function<std::optional<std::string_view>(std::size_t)>& at) const {
  using question::Kind;
  // A rank question is refused here with "plan does not take a rank question", before any record
  // is read.
  if (auto admitted = only(question, {Kind::Decide, Kind::Banded, Kind::Choose, Kind::Tag,
                                      Kind::Score},
                           "plan");
      !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  // The call's batch setting takes precedence over the question's, so a question whose own `batch`
  // is invalid still plans when the call sets one.
  auto batch = bulk::selected_batch(question, options, batch_);
  if (!batch) return std::unexpected(std::move(batch.error()));

  std::optional<core::text::Evidence> context;
  // The context is checked once, before any record, so blank text is refused even when every
  // record is fine.
  if (options.context) {
    auto checked = evidence(*options.context, "the shared context");
    if (!checked) return std::unexpected(std::move(checked.error()));
    context = std::move(*checked);
  }

  auto facade = asking(question);
  if (!facade) return std::unexpected(std::move(facade.error()));
  const core::backend::Backend& backend = (*facade)->settings().backend;
  // The same asker a real run builds for this backend, profile, question and context, so the
  // planned asks match the sent ones.
  asking::Decisions asker = asking::Decisions::make(backend, profile_, question, context);

  auto model = core::pack::model_json(backend.model.text());
  if (!model) return std::unexpected(error::Error::defect("a model could not be written as JSON"));

  velquorin::engine::facade::CallSettings call;
  // A batch of zero leaves the call's batch unset.
  if (*batch != 0) call.batch = static_cast<std::size_t>(*batch);
  call.apply_request_bytes = true;
  call.shared_context = context.has_value();
  // The packer is given the limits the real call would pack under: its batch, request byte limits
  // and shared context.
  packer::Packer<NoTag> packing((*facade)->pack_limits(call), std::move(*model));

  if (context) {
    // The context's state is checked against the pack limits before any record. An oversized
    // context fails here, even when a record would fail later.
    auto state = core::pack::state(*context);
    if (!state) {
      return std::unexpected(error::Error::defect("a context could not be written as JSON"));
    }
    if (auto fits = packing.check_state(**state); !fits) {
      return std::unexpected(asking::packed(fits.error()));
    }
  }

  core::plan_summary::PlanSummary summary;
  std::unordered_set<core::pack::QuestionKey> planned;
  std::vector<packer::Packed<NoTag>> closed;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> record = at(i);
    if (!record) continue;
    // The limit is checked before the record is counted, and absent records never reach this
    // check. With a limit of 2, the third present record is refused before its asks are made.
    if (record_limit_ && summary.records() >= *record_limit_) {
      return std::unexpected(over_record_limit(*record_limit_));
    }
    // A record whose text fails the evidence check, such as white space only, fails here with that
    // Usage error.
    auto asks = asker.asks(asking::Text{std::string(*record), i});
    if (!asks) {
      if (auto* e = std::get_if<error::Error>(&asks.error().value)) {
        return std::unexpected(std::move(*e));
      }
      // A plan asks nothing, so any failure other than an error cannot come from an answer and is
      // reported as a defect.
      return std::unexpected(error::Error::defect("a plan read an answer"));
    }
    // Checked before add_record, so the record count can never wrap.
    if (summary.records() == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(too_large());
    }
    summary.add_record();

    // An ask already planned, for this record or an earlier one, would be
    // sent once: the run attaches it to the pending one.
    std::vector<packer::Entry<NoTag>> entries;
    entries.reserve(asks->size());
    for (core::pack::Ask& ask : *asks) {
      // `planned` spans the whole plan, so an ask whose key was seen earlier in any record is
      // dropped. The record still counts, but its ask adds no bytes.
      if (!planned.insert(ask.key).second) continue;
      std::uint64_t options_count = 0;
      // Only a Choose question passes its label count to the packer; every other verb passes zero.
      if (ask.question && ask.question->verb() == core::question::Verb::Choose) {
        options_count = ask.question->labels()->size();
      }
      entries.push_back(
          packer::Entry<NoTag>{NoTag{}, std::move(ask.state), std::move(ask.text), options_count});
    }
    // Adding may close full requests into `closed`; a record too large for the limits ends the
    // plan with the packer's error.
    if (auto added = packing.add(std::move(entries), closed); !added) {
      return std::unexpected(asking::packed(added.error()));
    }
  }
  // The request still open after the last record is closed here. With no asks at all nothing is
  // open, and `closed` stays empty.
  if (auto last = packing.close()) closed.push_back(std::move(*last));

  for (const packer::Packed<NoTag>& request : closed) {
    // Requests are counted in packing order, so the first closed body becomes the report's
    // first_body.
    if (auto counted = summary.request(request.body); !counted) {
      return std::unexpected(error::Error::from(counted.error()));
    }
  }
  const std::optional<core::plan_summary::Counts> counts = summary.counts();
  // The totals themselves can still overflow, even when every single count fitted.
  if (!counts) return std::unexpected(too_large());
  // Only the first body is returned to the caller, so only that one is checked as UTF-8.
  if (summary.first_body() && !core::utf8::is_valid(*summary.first_body())) {
    return std::unexpected(error::Error::defect("a planned body was not UTF-8"));
  }
  // Every present record is planned as if nothing were stored, so the report is exact and never an
  // upper bound.
  return plan::PlanReport{.first_body = summary.first_body(),
                          .records = counts->records,
                          .requests = counts->requests,
                          .estimated_bytes = counts->bytes,
                          .estimated_input_tokens = {counts->low_estimate, counts->high_estimate},
                          .upper_bound = false};
}

}  // namespace velquorin::public_::engine
