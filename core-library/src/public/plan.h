// What a decide or details call over a list of records would send, found
// without sending anything: the same checks, asker and packer as the real
// call, on the caller's thread, with no answer folder, thread or network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velquorin::public_::plan {

// A plain value.
struct PlanReport {
  // The first request body the call would send; none when it sends none.
  std::optional<std::string> first_body;
  // Every present record of the input.
  std::uint64_t records = 0;
  std::uint64_t requests = 0;
  // The summed lengths of the request bodies.
  std::uint64_t estimated_bytes = 0;
  // Low and high estimate of the input tokens of estimated_bytes.
  std::pair<std::uint64_t, std::uint64_t> estimated_input_tokens{0, 0};
  // Every record is counted as if nothing were stored, so a plan is exact
  // for a run without answers; never set here.
  bool upper_bound = false;

  friend bool operator==(const PlanReport&, const PlanReport&) = default;
};

}  // namespace velquorin::public_::plan
