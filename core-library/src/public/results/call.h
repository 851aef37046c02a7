// A call's value together with its facts: what the call did (records
// finished, requests sent, answers from the answer store, the backend's
// token counts, the answering model, the estimated cost, the elapsed time).
// Facts are made once per call from a snapshot of the engine's call facts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/json.h"
#include "engine/call_facts.h"
#include "public/error.h"

namespace velquorin::public_::results::call {

// Token prices in micro-dollars per million tokens.
struct Prices {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const Prices&, const Prices&) = default;
};

// A plain value; copies duplicate the texts.
struct Facts {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  // Whole dollars, ".", six digits of micro-dollars.
  std::optional<std::string> estimated_cost_usd;
  std::optional<std::string> model;
  std::uint64_t cache_answers = 0;
  std::uint64_t records = 0;
  std::uint64_t requests_sent = 0;
  double seconds = 0;

  // The facts of a call from its snapshot. A cost is estimated only with
  // prices and when every sent request came back with token counts; half a
  // micro-dollar rounds up, and a total past 128 bits gives no cost.
  static Facts of(const velquorin::engine::call_facts::FactsSnapshot& snapshot,
                  const std::optional<Prices>& prices);

  // The facts JSON object, or the defect error when it cannot be written.
  [[nodiscard]] std::expected<std::string, error::Error> serialize() const;

  friend bool operator==(const Facts&, const Facts&) = default;
};

// Keys in byte order: "cache_answers", "estimated_cost_usd", "input_tokens",
// "model", "output_tokens", "records", "requests_sent", "seconds"; the
// optional ones only when present.
void write_json(core::json::Writer& w, const Facts& f);

// `micro_dollars` as dollars with six decimals ("0.002000").
std::string cost_text(std::uint64_t micro_dollars);

// A value with the facts of the call that made it.
template <class T>
struct Call {
  T value;
  Facts facts;

  // Applies a mapping that may fail (giving std::expected<U, error::Error>)
  // to the value. The facts stay with the result; a failure gets them
  // attached.
  template <class F>
  [[nodiscard]] auto try_map(F&& f) && -> std::expected<
      Call<typename std::invoke_result_t<F, T&&>::value_type>, error::Error> {
    using U = typename std::invoke_result_t<F, T&&>::value_type;
    auto mapped = std::forward<F>(f)(std::move(value));
    if (!mapped) return std::unexpected(error::Error::with_facts(std::move(mapped.error()), facts));
    return Call<U>{std::move(*mapped), std::move(facts)};
  }
};

}  // namespace velquorin::public_::results::call
