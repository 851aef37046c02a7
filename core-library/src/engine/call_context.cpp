// The call context's forwards to the call's facts. Its send reservation
// lives with the send budgets (send_budget.cpp).
#include "engine/call_context.h"

namespace velquorin::engine {

CallContext::CallContext()
    : sent_(std::make_shared<std::atomic<bool>>(false)),
      attempts_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void CallContext::answered_by(std::string_view model) const {
  if (facts_) facts_->answered_by(model);
}

void CallContext::cache_answer() const {
  if (facts_) facts_->cache_answer();
}

void CallContext::finished_records(std::uint64_t count) const {
  if (facts_) facts_->finished_records(count);
}

}  // namespace velquorin::engine
