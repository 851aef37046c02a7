// The request half of a call's stop handle: what only the request path
// reads per call. The send budgets that every attempt reserves against, the
// flag that a request of the call was sent (it words the budget refusals),
// the call-wide attempt counter, the call's facts and the attempt observer
// with the digest of the request being sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/budget.h"
#include "engine/call_facts.h"
#include "engine/error.h"
#include "engine/send_budget.h"

namespace velquorin::core::result::attempt {
struct AttemptObservation;
}

namespace velquorin::engine {

// The engine's process-wide send budget, as the job sender installs it.
struct ProcessBudget {
  std::optional<std::uint64_t> total_requests;
  // The estimated-input admission: when on, the process's estimated input
  // tokens may reach `estimated_limit` but not pass it.
  bool estimated_admission = false;
  std::uint64_t estimated_limit = 0;
  std::shared_ptr<budget::BudgetCell> count;
};

// A further request budget of the call, with its own count.
struct SecondBudget {
  std::shared_ptr<budget::BudgetCell> count;
  std::optional<std::uint64_t> requests;
};

using AttemptObserver =
    std::function<void(const core::result::attempt::AttemptObservation&)>;

// Copies share the sent flag, the attempt counter, the facts, the observer,
// the digest and the budget cells; the limits are plain values. Every
// operation but the setters is lock-free or locks only the facts' own mutex,
// and is safe from any thread; the setters are for whoever builds the
// context, before it is shared.
class CallContext {
 public:
  // No budgets, facts or observer; a fresh sent flag and attempt counter.
  CallContext();

  // Reserves one send of a `body_bytes` body on every budget that applies;
  // `retry_status` is the status of the failure being retried, if any.
  // Nothing is counted when it fails, and an uncommitted result gives back
  // what it took when dropped.
  [[nodiscard]] std::expected<send_budget::SendReservations, error::Error> reserve_send(
      std::optional<std::uint16_t> retry_status, std::uint64_t body_bytes) const;
  // Whether a request limit of 0 applies (the second budget's, or the
  // smaller of the extra and the process limits), so that any send fails.
  bool zero_request_limit() const noexcept;

  // Forwarded to the call's facts; nothing without facts.
  void answered_by(std::string_view model) const;
  void cache_answer() const;
  void finished_records(std::uint64_t count) const;

  void mark_sent() const noexcept { sent_->store(true); }
  bool sent_in_call() const noexcept { return sent_->load(); }
  // The next call-wide attempt ordinal, counted from 1.
  std::uint64_t next_attempt() const noexcept { return attempts_->fetch_add(1) + 1; }

  // Building the context.
  void set_call_facts(call_facts::CallFacts facts) { facts_ = std::move(facts); }
  void set_extra_request_limit(std::optional<std::uint64_t> limit) { extra_limit_ = limit; }
  void set_process_budget(std::optional<ProcessBudget> b) { process_budget_ = std::move(b); }
  void set_second_budget(std::optional<SecondBudget> b) { second_budget_ = std::move(b); }
  void set_observer(std::shared_ptr<const AttemptObserver> observer) {
    observer_ = std::move(observer);
  }
  void set_request_digest(std::shared_ptr<const std::string> digest) {
    digest_ = std::move(digest);
  }

  const std::optional<call_facts::CallFacts>& call_facts() const noexcept { return facts_; }
  const std::shared_ptr<const AttemptObserver>& observer() const noexcept { return observer_; }
  const std::shared_ptr<const std::string>& request_digest() const noexcept { return digest_; }
  const std::optional<ProcessBudget>& process_budget() const noexcept { return process_budget_; }
  const std::optional<SecondBudget>& second_budget() const noexcept { return second_budget_; }
  std::optional<std::uint64_t> extra_request_limit() const noexcept { return extra_limit_; }

 private:
  std::optional<std::uint64_t> extra_limit_;
  std::optional<ProcessBudget> process_budget_;
  std::optional<SecondBudget> second_budget_;
  std::shared_ptr<std::atomic<bool>> sent_;
  std::shared_ptr<std::atomic<std::uint64_t>> attempts_;
  std::optional<call_facts::CallFacts> facts_;
  std::shared_ptr<const AttemptObserver> observer_;
  std::shared_ptr<const std::string> digest_;
};

}  // namespace velquorin::engine
