// Display text of the estimated-input refusal.
#include "core/budget.h"

namespace velquorin::core::budget {

// Builds the sentence from the limit, the estimate rule's name and the moment, and adds the status
// only for a retry. For example, limit 500 and status 429 give "...=500
// (encoded-body-bytes-908-v1) would be exceeded before retrying status 429".
std::string EstimatedInputDenial::message() const {
  std::string out = "max_estimated_input_tokens_total=";
  out += std::to_string(limit_);
  out += " (";
  out += kEstimateRule;
  out += ") would be exceeded ";
  switch (moment_) {
    case DenialMoment::BeforeFirstRequest:
      out += "before this call's first request";
      break;
    case DenialMoment::BeforeAnotherRequest:
      out += "before another request in this call";
      break;
    case DenialMoment::BeforeRetry:
      out += "before retrying status ";
      out += std::to_string(status_);
      break;
  }
  return out;
}

}  // namespace velquorin::core::budget
