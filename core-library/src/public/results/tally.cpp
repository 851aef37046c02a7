/*
 * Sums the facts of many calls into a shared tally. Each `Shared` holds a mutex and an atomic
 * pointer to a heap `State`. `finish` copies the current `State` under the mutex, adds one call's
 * facts to the copy, and puts it in place with one exchange, so a refusal leaves the old sums
 * untouched. `facts` reads under the same mutex and turns the incomplete flags into absent fields.
 * `inherited` copies the sums without the lock, for a forked child.
 */
#include "public/results/tally.h"

#include <charconv>
#include <memory>
#include <string_view>

#include "engine/process.h"

namespace velquorin::public_::results::tally {

namespace {

// Returns nothing when the sum passes 2^64−1; for example, the maximum plus 1 is refused.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// An unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  // `from_chars` does not accept a leading sign, so "+" is stripped by hand. A lone "+" leaves
  // empty text and is refused, and "-1" fails inside `from_chars`.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing text is refused too: "1x" parses the 1 but stops before the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A cost text "WHOLE.FFFFFF" in micro-dollars.
std::optional<std::uint64_t> micro_dollars(std::string_view text) {
  // Needs exactly six fraction digits. "1.000001" is whole 1 and fraction 1, so 1×1,000,000 + 1 =
  // 1,000,001. "1", "1.00000" and "1.0000001" are refused, and so is "+.000001" because its whole
  // part is empty.
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> whole = unsigned_decimal(text.substr(0, point));
  const std::string_view fraction_text = text.substr(point + 1);
  if (!whole || fraction_text.size() != 6) return std::nullopt;
  const std::optional<std::uint64_t> fraction = unsigned_decimal(fraction_text);
  if (!fraction) return std::nullopt;
  std::uint64_t micro = 0;
  // A whole part above 18446744073709 overflows when scaled, so "18446744073709551615.000000" is
  // refused.
  if (__builtin_mul_overflow(*whole, std::uint64_t{1'000'000}, &micro)) return std::nullopt;
  return checked_add(micro, *fraction);
}

// Present plus present is the sum (nothing on overflow), present plus
// absent is absent, absent plus the call's count is the call's count.
std::optional<std::optional<std::uint64_t>> token_sum(std::optional<std::uint64_t> sum,
                                                      std::optional<std::uint64_t> call) {
  // The outer optional is empty only on overflow; the inner one is the new sum. `finish` also sets
  // `tokens_incomplete` whenever a call lacks a count, and `facts` checks that flag before
  // reporting tokens.
  if (!sum) return call;
  if (!call) return std::optional<std::uint64_t>();
  const std::optional<std::uint64_t> added = checked_add(*sum, *call);
  if (!added) return std::nullopt;
  return added;
}

}  // namespace

Tally Tally::make() { return Tally(std::make_shared<Shared>()); }

// The start instant is taken here and becomes a candidate for `earliest_start` when this mark is
// finished.
TallyStart Tally::start() const { return TallyStart(*this, std::chrono::steady_clock::now()); }

// `now` is read before the lock is taken, so time spent waiting for the lock is not counted in the
// call's finish.
std::expected<void, error::Error> TallyStart::finish(const call::Facts& facts) && {
  const Instant now = std::chrono::steady_clock::now();
  std::lock_guard lock(tally_.shared_->mutex);
  // Refusals below leave the sums as they were: `next` is dropped.
  auto next = std::make_unique<State>(*tally_.shared_->state.load(std::memory_order_relaxed));
  State& s = *next;
  // All four overflow checks (records, requests, cache, tokens) run before any field of the copy
  // is written, so the first failing one decides the message.
  const std::optional<std::uint64_t> records = checked_add(s.records, facts.records);
  if (!records) return std::unexpected(error::Error::defect("tally record count overflowed"));
  const std::optional<std::uint64_t> sent = checked_add(s.requests_sent, facts.requests_sent);
  if (!sent) return std::unexpected(error::Error::defect("tally request count overflowed"));
  const std::optional<std::uint64_t> cached = checked_add(s.cache_answers, facts.cache_answers);
  if (!cached) return std::unexpected(error::Error::defect("tally cache count overflowed"));
  const auto input = token_sum(s.input_tokens, facts.input_tokens);
  const auto output = token_sum(s.output_tokens, facts.output_tokens);
  if (!input || !output) return std::unexpected(error::Error::defect("tally token count overflowed"));

  s.records = *records;
  s.requests_sent = *sent;
  s.cache_answers = *cached;
  s.input_tokens = *input;
  s.output_tokens = *output;
  // The tally's time span runs from the smallest start to the largest finish among all calls.
  if (!s.earliest_start || at_ < *s.earliest_start) s.earliest_start = at_;
  if (!s.latest_finish || now > *s.latest_finish) s.latest_finish = now;
  if (!facts.input_tokens || !facts.output_tokens) s.tokens_incomplete = true;

  // A missing, unreadable or overflowing cost marks the cost incomplete. `s.cost` keeps the sum of
  // the readable ones, but `facts` no longer reports it.
  const std::optional<std::uint64_t> cost =
      facts.estimated_cost_usd ? micro_dollars(*facts.estimated_cost_usd) : std::nullopt;
  const std::optional<std::uint64_t> cost_sum = cost ? checked_add(s.cost, *cost) : std::nullopt;
  if (cost_sum) {
    s.cost = *cost_sum;
  } else {
    s.cost_incomplete = true;
  }

  // Only a call that sent a request or used cached answers takes part in the model rule. The first
  // such call sets the model. A later one that differs, or names none, sets `model_mixed`, which
  // never clears; so m-1 then m-2 is mixed.
  if (facts.requests_sent > 0 || facts.cache_answers > 0) {
    if (!s.model) {
      if (!facts.model) {
        s.model_mixed = true;
      } else if (!s.model_mixed) {
        s.model = facts.model;
      }
    } else if (facts.model != s.model) {
      s.model_mixed = true;
    }
  }
  // The release exchange publishes the new `State` for the acquire load in `inherited`; `replaced`
  // deletes the old `State` when it goes out of scope.
  std::unique_ptr<State> replaced(
      tally_.shared_->state.exchange(next.release(), std::memory_order_release));
  return {};
}

call::Facts Tally::facts() const {
  std::lock_guard lock(shared_->mutex);
  const State& s = *shared_->state.load(std::memory_order_relaxed);
  call::Facts f;
  // Tokens are reported only while no call has lacked a count; on an empty tally both stay absent.
  if (!s.tokens_incomplete) {
    f.input_tokens = s.input_tokens;
    f.output_tokens = s.output_tokens;
  }
  const bool finished = s.latest_finish.has_value();
  // `cost_text` writes micro-dollars back as text, so 1,001,501 becomes "1.001501". A tally with
  // no finished call reports no cost even though its cost sum is 0.
  if (finished && !s.cost_incomplete) f.estimated_cost_usd = call::cost_text(s.cost);
  if (finished && s.earliest_start) {
    f.seconds = std::chrono::duration<double>(*s.latest_finish - *s.earliest_start).count();
  }
  // The model is reported only when no answering call differed from it or lacked one.
  if (!s.model_mixed) f.model = s.model;
  f.records = s.records;
  f.requests_sent = s.requests_sent;
  f.cache_answers = s.cache_answers;
  return f;
}

Tally Tally::inherited() && {
  // The new `Shared` gets its own mutex and a copy of the sums loaded with acquire, so the child
  // never touches the inherited lock. The old state is handed to `keep_from_ancestor` instead of
  // being released here.
  Tally taken(std::make_shared<Shared>(*shared_->state.load(std::memory_order_acquire)));
  velquorin::engine::process::keep_from_ancestor(std::move(shared_));
  return taken;
}

}  // namespace velquorin::public_::results::tally
