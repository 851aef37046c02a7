// The call's counters and their snapshot.
#include "engine/call_facts.h"

#include <limits>

namespace velquorin::engine::call_facts {

namespace {

// On overflow the builtin stores the wrapped value, which is then replaced by the maximum. For
// example, max-1 plus 5 becomes max.
void add_saturating(std::uint64_t& to, std::uint64_t n) noexcept {
  if (__builtin_add_overflow(to, n, &to)) to = std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

CallFacts CallFacts::make(const clock::Clock& clock) {
  auto shared = std::make_shared<Shared>();
  // Only a pointer is kept, so the clock must outlive every copy; the start is read once, here.
  shared->clock = &clock;
  shared->state.start = clock.now();
  return CallFacts(std::move(shared));
}

void CallFacts::sent() const {
  std::lock_guard lock(shared_->mutex);
  add_saturating(shared_->state.requests_sent, 1);
}

void CallFacts::live_reply(std::optional<Tokens> usage) const {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  add_saturating(s.live_replies, 1);
  // A reply without usage marks the tokens missing for good. Later usage may still add to existing
  // sums, but snapshot() never reports them.
  if (!usage) {
    s.tokens_missing = true;
  } else if (s.token_sums) {
    // Both halves are summed into a temporary, so an overflow in either one leaves the stored sums
    // untouched before they are dropped.
    Tokens sum;
    if (__builtin_add_overflow(s.token_sums->input_tokens, usage->input_tokens,
                               &sum.input_tokens) ||
        __builtin_add_overflow(s.token_sums->output_tokens, usage->output_tokens,
                               &sum.output_tokens)) {
      s.token_sums.reset();
      s.tokens_exact = false;
      // Setting missing as well keeps the branch below from restarting the sums with later usage.
      s.tokens_missing = true;
    } else {
      s.token_sums = sum;
    }
  } else if (!s.tokens_missing) {
    // The first usage seeds the sums, but only if no earlier reply lacked usage.
    s.token_sums = *usage;
  }
}

void CallFacts::answered_by(std::string_view model) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->state.first_model) shared_->state.first_model = std::string(model);
}

void CallFacts::cache_answer() const {
  std::lock_guard lock(shared_->mutex);
  add_saturating(shared_->state.cache_answers, 1);
}

void CallFacts::finished_records(std::uint64_t count) const {
  std::lock_guard lock(shared_->mutex);
  add_saturating(shared_->state.finished_records, count);
}

void CallFacts::finish() const {
  // The clock is read before the lock is taken, which keeps the lock short. Only the first finish
  // stores a duration.
  const clock::Instant now = shared_->clock->now();
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  if (!s.finished) s.finished = clock::until(s.start, now);
}

FactsSnapshot CallFacts::snapshot() const {
  const clock::Instant now = shared_->clock->now();
  std::lock_guard lock(shared_->mutex);
  const State& s = shared_->state;
  FactsSnapshot snap;
  snap.elapsed = s.finished ? *s.finished : clock::until(s.start, now);
  if (s.tokens_missing) {
    snap.tokens_complete = false;
  } else {
    // Sums are reported only after at least one live reply. Completeness needs one reply per send:
    // 2 sent with 1 reply gives sums but not complete, while 0 sent with 0 replies counts as
    // complete.
    if (s.live_replies > 0) snap.tokens = s.token_sums;
    snap.tokens_complete = s.tokens_exact && s.live_replies == s.requests_sent;
  }
  snap.model = s.first_model;
  snap.finished_records = s.finished_records;
  snap.requests_sent = s.requests_sent;
  snap.cache_answers = s.cache_answers;
  return snap;
}

}  // namespace velquorin::engine::call_facts
