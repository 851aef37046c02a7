/*
 * Turns one row's Answered values into decoded outcomes and a Receipt. read() passes each answer's
 * raw text, or its decode error's cause, to core::pack::read with the first answer's model.
 * RowUsage totals token counts and treats a missing count as more important than an overflow.
 * receipt() checks the model, adds up tokens and requests, and wraps the outcomes.
 */
#include "engine/pipeline/receipt.h"

#include <limits>

#include "core/text.h"

namespace velquorin::engine::pipeline::receipt {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both fields are checked before either one is added, so on overflow `sum` is left as it was. For
// example, an input of kMax plus 1 fails because 1 > kMax - kMax = 0.
bool add_to(Tokens& sum, const Tokens& t) {
  if (t.input_tokens > kMax - sum.input_tokens || t.output_tokens > kMax - sum.output_tokens) {
    return false;
  }
  sum.input_tokens += t.input_tokens;
  sum.output_tokens += t.output_tokens;
  return true;
}

}  // namespace

std::expected<std::vector<core::reply::AnswerOutcome>, core::adapters::vantoline::DecodeError>
read(std::span<const core::question::Question> plan, std::span<const Answered> answers) {
  std::vector<core::pack::RawSlot> slots;
  slots.reserve(answers.size());
  // There is one raw slot per answer, in the same order, so slot i lines up with plan question i.
  for (const Answered& a : answers) {
    if (a.answer) {
      slots.emplace_back(**a.answer);
    } else {
      slots.emplace_back(a.answer.error().cause());
    }
  }
  // Spelled as an if: a conditional of "" and a std::string makes a
  // temporary string, and the view would outlive it.
  std::string_view model;
  if (!answers.empty() && answers.front().answered_by) model = *answers.front().answered_by;
  return core::pack::read(plan, slots, model);
}

// Once set, `unknown` and `overflow` stay set. Later counts still add to `sum` until one of them
// overflows.
void RowUsage::add(const std::optional<Tokens>& counts) {
  if (!counts) {
    unknown = true;
    return;
  }
  if (!sum) {
    sum = *counts;
    return;
  }
  // The addition happens on a copy, so an overflowing add leaves the last good sum in place.
  Tokens next = *sum;
  if (add_to(next, *counts)) {
    sum = next;
  } else {
    overflow = true;
  }
}

std::expected<std::optional<Tokens>, error::Error> RowUsage::total() const {
  // `unknown` is checked before `overflow`, so a reply without counts hides any overflow.
  if (unknown) return std::nullopt;
  if (overflow) return std::unexpected(error::TokenTotalTooLarge{});
  return sum;
}

std::expected<Receipt, error::Error> receipt(std::span<const Answered> answers,
                                             std::vector<core::reply::AnswerOutcome> outcomes) {
  static constexpr std::string_view kNoModel = "a reply named no model";
  if (answers.empty() || !answers.front().answered_by) {
    return std::unexpected(error::Defect{kNoModel});
  }
  const std::string& model = *answers.front().answered_by;
  if (core::text::trim(model).empty()) return std::unexpected(error::Defect{kNoModel});

  RowUsage usage;
  std::uint64_t requests = 0;
  bool cached = true;
  for (const Answered& a : answers) {
    usage.add(a.usage);
    // The request count stops at kMax instead of wrapping around.
    requests = requests > kMax - a.requests ? kMax : requests + a.requests;
    cached = cached && a.cached;
  }
  auto total = usage.total();
  if (!total) return std::unexpected(std::move(total.error()));
  std::optional<core::adapters::vantoline::response::ResponseUsage> known;
  if (*total) known = **total;
  return Receipt{core::reply::Reply{std::move(outcomes), model, known},
                 answers.front().key.hex(), requests, cached};
}

}  // namespace velquorin::engine::pipeline::receipt
