/*
 * Turns an engine call-facts snapshot into the public Facts value and writes it as JSON. Token
 * counts times per-million prices give a cost in millionths of a micro-dollar. That cost is
 * rounded half up to micro-dollars, then split into whole dollars and the micro-dollars below one
 * dollar for the text. 128-bit arithmetic keeps the products exact, so only the sums need a wrap
 * check. write_json emits the keys in byte order, and serialize turns a render failure into a
 * defect.
 */
#include "public/results/call.h"

#include <string>

#include "core/render.h"

namespace velquorin::public_::results::call {

namespace {

using U128 = unsigned __int128;
constexpr std::uint64_t kHalfMicro = 500'000;
constexpr std::uint64_t kMicroPerDollar = 1'000'000;

// Six digits, zero-padded.
std::string six_digits(std::uint64_t v) {
  std::string s = std::to_string(v);
  // Both callers pass values below 1,000,000, so the result is exactly six characters: 2000
  // becomes "002000".
  return std::string(s.size() < 6 ? 6 - s.size() : 0, '0') + s;
}

// Whole dollars and the micro-dollars below one dollar, as text.
std::string dollars_text(U128 whole, std::uint64_t micro_below_dollar) {
  constexpr std::uint64_t kE18 = 1'000'000'000'000'000'000ull;
  std::string text;
  // std::to_string has no 128-bit overload, so the number is cut at 10^18 into a high part and an
  // 18-digit low part.
  const U128 high = whole / kE18;
  const std::uint64_t low = static_cast<std::uint64_t>(whole % kE18);
  if (high != 0) {
    // Below 2^128 / 10^30, so it fits 64 bits.
    std::string tail = std::to_string(low);
    // The low part is left-padded to 18 digits, so 10^18 + 5 prints as "1", seventeen zeros, then
    // "5".
    text = std::to_string(static_cast<std::uint64_t>(high)) + std::string(18 - tail.size(), '0') +
           tail;
  } else {
    text = std::to_string(low);
  }
  return text + "." + six_digits(micro_below_dollar);
}

std::optional<std::string> estimated_cost(const velquorin::engine::call_facts::FactsSnapshot& s,
                                          const Prices& prices) {
  // Without token counts both counts are 0, which gives a cost of "0.000000" rather than none.
  const U128 input = s.tokens ? s.tokens->input_tokens : 0;
  const U128 output = s.tokens ? s.tokens->output_tokens : 0;
  // Each product is below 2^128; only the sums can overflow.
  const U128 in_cost = input * prices.input;
  const U128 out_cost = output * prices.output;
  const U128 total = in_cost + out_cost;
  // An unsigned sum that wraps comes out smaller than an addend; that is how overflow is caught
  // here and after rounding.
  if (total < in_cost) return std::nullopt;
  // Adding half of 10^6 before dividing rounds to the nearest micro-dollar with halves going up: 1
  // token at 500,000 gives 1 micro-dollar, at 499,999 gives 0.
  const U128 rounded = total + kHalfMicro;
  if (rounded < total) return std::nullopt;
  // Prices are per million tokens, so dividing by 10^6 yields micro-dollars: 1500 × 1,000,000 +
  // 250 × 2,000,000 = 2,000,000,000, which gives 2000 micro-dollars, "0.002000".
  const U128 micro = rounded / kMicroPerDollar;
  return dollars_text(micro / kMicroPerDollar, static_cast<std::uint64_t>(micro % kMicroPerDollar));
}

}  // namespace

std::string cost_text(std::uint64_t micro_dollars) {
  return dollars_text(micro_dollars / kMicroPerDollar, micro_dollars % kMicroPerDollar);
}

Facts Facts::of(const velquorin::engine::call_facts::FactsSnapshot& snapshot,
                const std::optional<Prices>& prices) {
  Facts f;
  if (snapshot.tokens) {
    f.input_tokens = snapshot.tokens->input_tokens;
    f.output_tokens = snapshot.tokens->output_tokens;
  }
  // A cost is estimated only with prices and when every request's token counts came back;
  // otherwise the field stays empty.
  if (prices && snapshot.tokens_complete) f.estimated_cost_usd = estimated_cost(snapshot, *prices);
  f.model = snapshot.model;
  f.cache_answers = snapshot.cache_answers;
  f.records = snapshot.finished_records;
  f.requests_sent = snapshot.requests_sent;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(snapshot.elapsed);
  // Whole seconds and the remainder are converted apart, the remainder's count divided by 10^9;
  // 2500 ms gives 2 + 0.5 = 2.5.
  f.seconds = static_cast<double>(whole.count()) +
              static_cast<double>((snapshot.elapsed - whole).count()) / 1e9;
  return f;
}

void write_json(core::json::Writer& w, const Facts& f) {
  w.begin_object();
  w.key("cache_answers");
  w.unsigned_integer(f.cache_answers);
  if (f.estimated_cost_usd) {
    w.key("estimated_cost_usd");
    w.string(*f.estimated_cost_usd);
  }
  if (f.input_tokens) {
    w.key("input_tokens");
    w.unsigned_integer(*f.input_tokens);
  }
  if (f.model) {
    w.key("model");
    w.string(*f.model);
  }
  if (f.output_tokens) {
    w.key("output_tokens");
    w.unsigned_integer(*f.output_tokens);
  }
  w.key("records");
  w.unsigned_integer(f.records);
  w.key("requests_sent");
  w.unsigned_integer(f.requests_sent);
  w.key("seconds");
  w.floating(f.seconds);
  w.end_object();
}

std::expected<std::string, error::Error> Facts::serialize() const {
  auto text = core::render::json_line(*this);
  // Any rendering failure is reported as a defect rather than passed through.
  if (!text) return std::unexpected(error::Error::defect("call facts could not be written as JSON"));
  return std::move(*text);
}

}  // namespace velquorin::public_::results::call
