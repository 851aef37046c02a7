// A row's answers seen as one reply: what an asker makes of the Answered
// values of one input once they are all in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/adapters/vantoline.h"
#include "core/adapters/vantoline/response.h"
#include "core/pack.h"
#include "engine/error.h"
#include "engine/pipeline.h"

namespace velquorin::engine::pipeline::receipt {

struct Receipt {
  core::reply::Reply reply;
  // The first answer's key, 64 lowercase hex characters.
  std::string key;
  // The row's share of the requests posted.
  std::uint64_t requests = 0;
  // Every answer came from the answer store.
  bool cached = false;
};

// Decodes one plan's questions from the row's answers, as a live reply
// would be decoded; a question whose answer failed to decode reads as the
// failed value it stands for.
[[nodiscard]] std::expected<std::vector<core::reply::AnswerOutcome>,
                            core::adapters::vantoline::DecodeError>
read(std::span<const core::question::Question> plan, std::span<const Answered> answers);

// Sums a row's answers into its receipt with the outcomes the asker decoded.
// Defect "a reply named no model" without answers or with a blank first
// model; TokenTotalTooLarge when every answer has counts and they overflow.
[[nodiscard]] std::expected<Receipt, error::Error> receipt(
    std::span<const Answered> answers, std::vector<core::reply::AnswerOutcome> outcomes);

// A running token total.
struct RowUsage {
  std::optional<Tokens> sum;
  bool unknown = false;
  bool overflow = false;

  void add(const std::optional<Tokens>& counts);
  // The one reading of the total, for every caller: nothing when a reply
  // had no counts (the total is unknown, whatever else happened) or none
  // was added; TokenTotalTooLarge when every reply had counts and their sum
  // overflowed; else the sum.
  [[nodiscard]] std::expected<std::optional<Tokens>, error::Error> total() const;
};

}  // namespace velquorin::engine::pipeline::receipt
